// The server object's route table: every route behind its guard.
#include <gtest/gtest.h>

#include "farmer_fixture.h"

namespace kelvane::farmer::testing {
namespace {

// Each test starts its own farmer and sends it requests over a real connection, so the answers
// come from the whole route table and not from one handler. The first sends no session and no API
// token: pages answer with a redirect to the login page even if they do not exist, while event
// streams and the API answer 401. The second sends one push report three times, with no token, a
// wrong one and the right one.
TEST(Routes, PagesAndTheAPIStateTheirGuards) {
  ServedFarmer s(testConfig());
  struct Case {
    std::string what, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string location, body;
  };
  const std::string login = "http://127.0.0.1:1/login";
  const Case cases[] = {
      {"home", "GET", "/", {}, 303, login, ""},
      {"a page", "GET", "/checks/1", {}, 303, login, ""},
      {"a page that does not exist", "GET", "/nowhere", {}, 303, login, ""},
      {"the wake stream",
       "GET",
       "/wake",
       {{"Accept", "text/event-stream"}},
       401,
       "",
       "session expired\n"},
      {"a live stream",
       "GET",
       "/live-stream/web/0a/test",
       {{"Accept", "text/event-stream"}},
       401,
       "",
       "session expired\n"},
      {"the API", "GET", "/api/changes", {}, 401, "", "unauthorized\n"},
      {"logging out without a session", "POST", "/logout", {}, 303, login, ""},
  };
  for (const auto& c : cases) {
    auto r = http::testing::roundTrip(s.port(), c.method, c.path, c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->headers.get("Location"), c.location) << c.what;
    // An empty body in a case means the body is not compared. Location is compared even when
    // empty, so the 401 answers must not redirect.
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.what;
    }
  }
}

// The post-receive hook's report reaches the push intake only with the push token.
TEST(GitPush, BehindThePushToken) {
  ServedFarmer s(testConfig());  // push token "push"
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {{{"Kelvane-Repo", "web"}}, 401, "unauthorized\n"},
      {{{"Kelvane-Repo", "web"}, {"Push-Token", "pusH"}}, 401, "unauthorized\n"},
      {{{"Kelvane-Repo", "web"}, {"Push-Token", "push"}}, 400, "bad ref update \"x\"\n"},
  };
  // "pusH" differs from the token in one letter's case, so the comparison must be exact. The right
  // token lets the body "x" through to the intake, whose own 400 proves that the guard was passed.
  for (const auto& c : cases) {
    auto r = http::testing::roundTrip(s.port(), "POST", "/git-push", c.headers, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

}  // namespace
}  // namespace kelvane::farmer::testing
