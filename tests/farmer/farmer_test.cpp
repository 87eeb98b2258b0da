// The farmer's own URLs and the redirect after a form post.
#include <gtest/gtest.h>

#include "farmer/site.h"
#include "farmer_fixture.h"

namespace kelvane::farmer::testing {
namespace {

// Checks two helpers by their results alone, with no server or database: selfURL keeps the base's
// scheme, host and port and swaps in a cleaned, escaped path, while redirect chooses its answer
// from the request's headers.
TEST(SelfURL, ReplacesThePathWithTheCleanedOne) {
  WebURL base = *parseURL("https://kelvane.example.com:8443/ignored?q=1");
  base.rawQuery.clear();
  EXPECT_EQ(selfURL(base, "login"), "https://kelvane.example.com:8443/login");
  EXPECT_EQ(selfURL(base, "checks/42"), "https://kelvane.example.com:8443/checks/42");
  EXPECT_EQ(selfURL(base, "/change/WEB-1F/"), "https://kelvane.example.com:8443/change/WEB-1F");
  // The .. cancels a and the doubled slash collapses, leaving /b/c.
  EXPECT_EQ(selfURL(base, "a/../b//c"), "https://kelvane.example.com:8443/b/c");
  EXPECT_EQ(selfURL(base, ""), "https://kelvane.example.com:8443/");
  EXPECT_EQ(selfURL(base, "a b"), "https://kelvane.example.com:8443/a%20b");
}

// Both requests are POST /retry and differ in the Ajax-Referer header alone, so that header
// decides between 200 with Ajax-Location and 303 with Location.
TEST(Redirect, AjaxFormsGetALocationHeaderOthersA303) {
  auto ajax = testRequest("POST", "/retry", {{"Ajax-Referer", "https://k.example/checks/4"}});
  http::Response a;
  redirect(a, *ajax, "https://k.example/checks/5");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.headers().get("Ajax-Location"), "https://k.example/checks/5");
  EXPECT_FALSE(a.headers().has("Location"));

  auto plain = testRequest("POST", "/retry", {});
  http::Response p;
  redirect(p, *plain, "https://k.example/checks/5");
  EXPECT_EQ(p.status(), 303);
  EXPECT_EQ(p.headers().get("Location"), "https://k.example/checks/5");
}

}  // namespace
}  // namespace kelvane::farmer::testing
