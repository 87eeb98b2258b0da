// The server object: its own URLs, the redirect after a form post, and the routes it refuses.
#include "farmer/farmer.h"

#include <gtest/gtest.h>

#include "farmer_fixture.h"

namespace kelvane::farmer::testing {
namespace {

TEST(SelfURL, ReplacesThePathWithTheCleanedOne) {
  Config c;
  c.baseURL = *parseURL("https://kelvane.example.com:8443/ignored?q=1");
  c.baseURL.rawQuery.clear();
  Farmer f(std::move(c), nullptr);
  EXPECT_EQ(f.selfURLf("login"), "https://kelvane.example.com:8443/login");
  EXPECT_EQ(f.selfURLf("checks/{}", 42), "https://kelvane.example.com:8443/checks/42");
  EXPECT_EQ(f.selfURLf("/change/{}/", "WEB-1F"), "https://kelvane.example.com:8443/change/WEB-1F");
  EXPECT_EQ(f.selfURLf("a/../b//c"), "https://kelvane.example.com:8443/b/c");
  EXPECT_EQ(f.selfURLf(""), "https://kelvane.example.com:8443/");
  EXPECT_EQ(f.selfURLf("a b"), "https://kelvane.example.com:8443/a%20b");
}

TEST(Redirect, AjaxFormsGetALocationHeaderOthersA303) {
  auto ajax = testRequest("POST", "/retry", {{"Ajax-Referer", "https://k.example/checks/4"}});
  http::Response a;
  Farmer::redirect(a, *ajax, "https://k.example/checks/5");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.headers().get("Ajax-Location"), "https://k.example/checks/5");
  EXPECT_FALSE(a.headers().has("Location"));

  auto plain = testRequest("POST", "/retry", {});
  http::Response p;
  Farmer::redirect(p, *plain, "https://k.example/checks/5");
  EXPECT_EQ(p.status(), 303);
  EXPECT_EQ(p.headers().get("Location"), "https://k.example/checks/5");
}

TEST(Pages, RefusedToEveryoneUntilSignInExists) {
  ServedFarmer s(testConfig());
  for (const char* path : {"/", "/wake", "/live-stream/web/0a/test", "/checks/1", "/nowhere"}) {
    auto r = http::testing::roundTrip(s.port(), "GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(r->body, "unauthorized\n") << path;
  }
}

// The post-receive hook's report reaches the push intake only with the push token.
TEST(GitPush, BehindThePushToken) {
  ServedFarmer s(testConfig());  // push token "push", no database
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {{{"Kelvane-Repo", "web"}}, 401, "unauthorized\n"},
      {{{"Kelvane-Repo", "web"}, {"Push-Token", "pusH"}}, 401, "unauthorized\n"},
      {{{"Kelvane-Repo", "web"}, {"Push-Token", "push"}}, 500, "no database\n"},
  };
  for (const auto& c : cases) {
    auto r = http::testing::roundTrip(s.port(), "POST", "/git-push", c.headers, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

}  // namespace
}  // namespace kelvane::farmer::testing
