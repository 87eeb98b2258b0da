// The way back after signing in: what is remembered, and what is ever followed.
#include "farmer/accounts/return_to.h"

#include <gtest/gtest.h>

#include "accounts_fixture.h"

namespace kelvane::farmer::accounts {
namespace {

using testing::Answer;
using testing::call;

// Covers both halves of returning a person to a page after sign-in: rememberReturn stores a
// percent-encoded path in a short-lived cookie, and returnTo decodes such a value and yields
// either a local path or an empty string. The cases fix which requests are worth remembering and
// which values may be followed, and whatever is remembered must also pass returnTo. The last test
// fixes the attributes that Cookies writes when setting and clearing, with and without HTTPS.
TEST(ReturnTo, FollowsOnlyPathsOnThisOrigin) {
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"%2Fchange%2FWEB-1F%3Ftab%3Dchecks", "/change/WEB-1F?tab=checks"},
      {"/settings", "/settings"},
      {"%2Frepo%2Fweb+app", "/repo/web app"},
      {"%2F%2Fevil.example%2Fx", ""},
      {"//evil.example", ""},
      {"%2F%5Cevil.example", ""},
      {"/\\evil.example", ""},
      {"https%3A%2F%2Fevil.example%2F", ""},
      {"https://evil.example/", ""},
      {"settings", ""},
      {"javascript:alert(1)", ""},
      {"%2F%09%2Fevil.example", ""},
      {"%2Fa%zz", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(returnTo(c.value), c.want) << c.value;
}

TEST(RememberReturn, KeepsThePageThatSentThePersonAway) {
  // The port is part of the base, so the Ajax-Referer cases can differ from it in scheme, host or
  // port alone.
  WebURL base = *parseURL("http://kelvane.test:8080");
  struct Case {
    std::string what;
    testing::Call req;
    std::optional<std::string> want;
  };
  // Two kinds of request leave a cookie: a GET whose Sec-Fetch-Dest is document, which stores its
  // own target, and a script's fetch, which stores the page in Ajax-Referer if scheme, host and
  // port all match the base. The home page is not stored in either case.
  const Case cases[] = {
      {"browser navigation to a deep page",
       {.target = "/change/WEB-1F?tab=checks", .headers = {{"Sec-Fetch-Dest", "document"}}},
       "%2Fchange%2FWEB-1F%3Ftab%3Dchecks"},
      {"navigation home",
       {.target = "/", .headers = {{"Sec-Fetch-Dest", "document"}}},
       std::nullopt},
      {"a fetch that is no navigation",
       {.target = "/live/boxes", .headers = {{"Sec-Fetch-Dest", "empty"}}},
       std::nullopt},
      {"a navigation by POST",
       {.method = "POST", .target = "/retry", .headers = {{"Sec-Fetch-Dest", "document"}}},
       std::nullopt},
      {"no fetch metadata", {.target = "/settings"}, std::nullopt},
      {"the page script: the page it ran on, not the fetched URL",
       {.target = "/live/reporows",
        .headers = {{"Ajax-Referer", "http://kelvane.test:8080/repo/web?n=2"}}},
       "%2Frepo%2Fweb%3Fn%3D2"},
      {"the page script on home",
       {.headers = {{"Ajax-Referer", "http://kelvane.test:8080/"}}},
       std::nullopt},
      {"an Ajax-Referer of another host",
       {.target = "/live/boxes", .headers = {{"Ajax-Referer", "http://evil.test:8080/x"}}},
       std::nullopt},
      {"an Ajax-Referer of another port",
       {.target = "/live/boxes", .headers = {{"Ajax-Referer", "http://kelvane.test:9090/x"}}},
       std::nullopt},
      {"an Ajax-Referer of another scheme",
       {.target = "/live/boxes", .headers = {{"Ajax-Referer", "https://kelvane.test:8080/x"}}},
       std::nullopt},
      {"an Ajax-Referer that is no URL",
       {.target = "/live/boxes", .headers = {{"Ajax-Referer", "http://kelvane.test:8080/%zz"}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    Answer a = call(
        [&](http::Request& req, http::Response& resp) {
          // Cookies(false) stands for a plain HTTP farmer, so the expected header below has no
          // Secure attribute.
          rememberReturn(resp, req, base, Cookies(false));
          resp.writeHeader(204);
        },
        c.req);
    EXPECT_EQ(a.cookie(kReturnCookie), c.want) << c.what;
    if (c.want) {
      // Max-Age=600 gives the person ten minutes to finish signing in.
      EXPECT_EQ(a.setCookie(kReturnCookie),
                "kelvane_return_to=" + *c.want + "; Path=/; Max-Age=600; HttpOnly; SameSite=Lax")
          << c.what;
      // A stored value that returnTo rejected would silently lose the page, so the two functions
      // must agree.
      EXPECT_EQ(returnTo(*c.want).empty(), false) << c.what;
    }
  }
}

TEST(Cookies, SecureExactlyOnAnHTTPSFarmer) {
  for (bool secure : {false, true}) {
    Answer a = call(
        [&](http::Request&, http::Response& resp) {
          // Two different cookies are written to one response, so each can be looked up by name
          // afterwards.
          Cookies(secure).set(resp, kSessionCookie, "v", kSessionLife);
          Cookies(secure).clear(resp, kReturnCookie);
          resp.writeHeader(204);
        },
        {});
    std::string s = secure ? "; Secure" : "";
    // 2419200 seconds is 28 days.
    EXPECT_EQ(a.setCookie(kSessionCookie),
              "kelvane_session=v; Path=/; Max-Age=2419200; HttpOnly" + s + "; SameSite=Lax");
    // Clearing sends an empty value with Max-Age=0. It keeps Path=/ because a browser replaces a
    // cookie only when name and path match.
    EXPECT_EQ(a.setCookie(kReturnCookie),
              "kelvane_return_to=; Path=/; Max-Age=0; HttpOnly" + s + "; SameSite=Lax");
  }
}

}  // namespace
}  // namespace kelvane::farmer::accounts
