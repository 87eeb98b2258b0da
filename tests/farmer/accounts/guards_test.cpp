// The request guards without a database: what they refuse before asking it, and that a
// database that cannot answer gives 5xx, never a refusal.
#include "farmer/accounts/guards.h"

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "farmer/accounts/session_value.h"

namespace kelvane::farmer::accounts {
namespace {

using testing::Answer;
using testing::call;

// A database that is down.
class DownDatabase : public db::Querier {
 public:
  // Counts each query before failing it, so a test can tell a guard that refused by itself from
  // one that asked first. The text is what the 500 answers are searched for.
  Result<db::Rows> query(const Context&, std::string_view, const db::Params&) override {
    asked++;
    return fail("dial tcp 127.0.0.1:5432: connect: connection refused");
  }
  Status execScript(const Context&, std::string_view) override { return fail("down"); }
  int asked = 0;
};

// Dereferenced without a check, as the literal is known to parse. It names no port, so an Origin
// on 8443 counts as another origin.
const WebURL kBase = *parseURL("https://kelvane.test");

// Stands behind the guard under test: a 200 with this body means that the guard passed the request
// on.
http::Handler reached() {
  return [](http::Request&, http::Response& resp) { (void)resp.send(200, "reached"); };
}

// Sec-Fetch-Site settles the matter when present, and Origin is read only in its absence. That is
// why same-site fails although its Origin is ours. An Origin must agree in scheme, host and port,
// with letter case ignored in the host, and must match as a whole: kelvane.test.evil merely begins
// like ours.
TEST(SameOrigin, FetchMetadataFirstThenOrigin) {
  struct Case {
    std::string what;
    testing::Headers headers;
    bool want;
  };
  const Case cases[] = {
      {"same-origin", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"typed into the address bar", {{"Sec-Fetch-Site", "none"}}, true},
      {"a sibling site, even with our Origin",
       {{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://kelvane.test"}},
       false},
      {"another site", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"our Origin", {{"Origin", "https://kelvane.test"}}, true},
      {"our Origin, host in capitals", {{"Origin", "https://KELVANE.test"}}, true},
      {"another scheme", {{"Origin", "http://kelvane.test"}}, false},
      {"another port", {{"Origin", "https://kelvane.test:8443"}}, false},
      {"another host", {{"Origin", "https://evil.test"}}, false},
      {"a host that only starts like ours", {{"Origin", "https://kelvane.test.evil"}}, false},
      {"Origin null", {{"Origin", "null"}}, false},
      {"neither header", {}, false},
  };
  for (const auto& c : cases) {
    // The function needs a live request, so a small handler calls it and turns its answer into a
    // body the test can read.
    Answer a = call(
        [&](http::Request& req, http::Response& resp) {
          (void)resp.send(200, sameOrigin(req, kBase) ? "yes" : "no");
        },
        {.headers = c.headers});
    EXPECT_EQ(a.body, c.want ? "yes" : "no") << c.what;
  }
}

// GET, HEAD and OPTIONS pass even when marked cross-site. For the other methods a missing origin
// counts as a foreign one, as the POST without headers shows.
TEST(RequireSameOrigin, ReadsAlwaysPassWritesOnlyFromOurPages) {
  struct Case {
    std::string method;
    testing::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, 200},
      {"HEAD", {{"Sec-Fetch-Site", "cross-site"}}, 200},
      {"OPTIONS", {{"Sec-Fetch-Site", "cross-site"}}, 200},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", {}, 403},
      {"PUT", {{"Origin", "https://evil.test"}}, 403},
      {"PATCH", {{"Origin", "https://evil.test"}}, 403},
      {"DELETE", {{"Origin", "https://evil.test"}}, 403},
      {"DELETE", {{"Origin", "https://kelvane.test"}}, 200},
  };
  // One wrapped handler serves all the cases, so no decision may carry over from one request to
  // the next.
  http::Handler h = requireSameOrigin(kBase, reached());
  for (const auto& c : cases) {
    Answer a = call(h, {.method = c.method, .target = "/settings", .headers = c.headers});
    EXPECT_EQ(a.status, c.status) << c.method;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "cross-origin write refused\n");
      EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(RequireAPIToken, RefusesWithoutABearerTokenBeforeAskingTheDatabase) {
  DownDatabase down;
  http::Handler h = requireAPIToken(down, reached());
  // The scheme is compared with its case and needs the space after it: "bearer abc" and a bare
  // "Bearer" are both treated as no bearer token at all.
  const char* cases[] = {"",       "bearer abc",         "BEARER abc",
                         "Bearer", "Basic a2VsdmFuZTp4", "Token abc"};
  for (const char* auth : cases) {
    testing::Headers hs;
    // The empty entry stands for a request without the header.
    if (*auth != '\0') hs.emplace_back("Authorization", auth);
    Answer a = call(h, {.target = "/api/changes", .headers = hs});
    EXPECT_EQ(a.status, 401) << auth;
    EXPECT_EQ(a.body, "unauthorized\n") << auth;
    EXPECT_EQ(a.headers.get("WWW-Authenticate"), "Bearer realm=\"kelvane\"") << auth;
  }
  // "Bearer " and nothing: an empty token, refused without the challenge and without a query.
  Answer a = call(h, {.target = "/api/changes", .headers = {{"Authorization", "Bearer "}}});
  EXPECT_EQ(a.status, 401);
  EXPECT_FALSE(a.headers.has("WWW-Authenticate"));
  // Covers all seven requests above. Had one of them reached the database, its answer would have
  // been a 500 and the count above zero.
  EXPECT_EQ(down.asked, 0);
}

// Both credentials must look good enough to need a lookup, or the guards would refuse before
// meeting the failure. A refusal here would tell users with good credentials that they are not
// welcome while the database is down.
TEST(Guards, ADatabaseThatCannotAnswerIsAFailureNotARefusal) {
  DownDatabase down;
  std::string key = sessionKey("secure");
  Sessions sessions(down, kBase, key);
  // Signed with the key that Sessions holds and valid for another hour, so only the account lookup
  // is left to fail.
  std::string cookie =
      "kelvane_session=" +
      signSession(key, 5, std::chrono::system_clock::now() + std::chrono::hours(1));

  // The token need not exist: any well-formed Bearer value leads to a query, and the query is what
  // fails.
  Answer api = call(
      requireAPIToken(down, reached()),
      {.target = "/api/changes", .headers = {{"Authorization", "Bearer " + std::string(48, 'a')}}});
  EXPECT_EQ(api.status, 500);
  EXPECT_NE(api.body.find("connection refused"), std::string::npos) << api.body;
  // A challenge would ask the client for other credentials, although these were never judged.
  EXPECT_FALSE(api.headers.has("WWW-Authenticate"));

  Answer page = call(requireLogin(sessions, reached()),
                     {.target = "/settings", .headers = {{"Cookie", cookie}}});
  EXPECT_EQ(page.status, 500);
  EXPECT_NE(page.body.find("connection refused"), std::string::npos) << page.body;
  // No redirect either: sending the browser to sign in would hide the outage behind a login page.
  EXPECT_FALSE(page.headers.has("Location"));
}

TEST(RequireLogin, WithoutASessionSendsToSignInOrSaysTheStreamExpired) {
  DownDatabase down;
  std::string key = sessionKey("secure");
  Sessions sessions(down, kBase, key);
  auto now = std::chrono::system_clock::now();
  http::Handler h = requireLogin(sessions, reached());
  struct Case {
    std::string what;
    testing::Headers headers;
    int status;
    // Empty means that the header must be absent or empty. For body, though, empty means that it
    // is not compared.
    std::string location, ajaxLocation, body;
  };
  std::string login = "https://kelvane.test/login";
  // Each cookie here fails on its own contents: one has a made-up signature, one expired a second
  // ago, one was signed under another key. The page script gets a 200 whose Ajax-Location carries
  // the sign-in address, in place of a redirect.
  const Case cases[] = {
      {"no cookie", {}, 303, login, "", ""},
      {"forged", {{"Cookie", "kelvane_session=5:99999999999.AAAA"}}, 303, login, "", ""},
      {"expired",
       {{"Cookie", "kelvane_session=" + signSession(key, 5, now - std::chrono::seconds(1))}},
       303,
       login,
       "",
       ""},
      {"another key",
       {{"Cookie",
         "kelvane_session=" + signSession(sessionKey("old"), 5, now + std::chrono::hours(1))}},
       303,
       login,
       "",
       ""},
      {"the page script", {{"Ajax-Referer", "https://kelvane.test/repo/web"}}, 200, "", login, ""},
      {"a live stream", {{"Accept", "text/event-stream"}}, 401, "", "", "session expired\n"},
  };
  for (const auto& c : cases) {
    // The same path is used throughout, so the form of the answer follows from the request's
    // headers and not from the path.
    Answer a = call(h, {.target = "/wake", .headers = c.headers});
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.headers.get("Location"), c.location) << c.what;
    EXPECT_EQ(a.headers.get("Ajax-Location"), c.ajaxLocation) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.what;
    }
  }
  // Holds for all the cases together. Since this database fails each query, one lookup would also
  // have turned an expected status into a 500.
  EXPECT_EQ(down.asked, 0) << "no session, no query";
}

}  // namespace
}  // namespace kelvane::farmer::accounts
