// The guards on the served farmer: sessions that pass and every one that must not, the token
// of the API, writes from other origins, and logging out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts_fixture.h"
#include "base/base64.h"
#include "farmer/accounts/tokens.h"

namespace kelvane::farmer::accounts {
namespace {

using ::testing::ElementsAre;

// Sends real requests to a served farmer and checks who gets past its guards. Tests seed accounts,
// sessions and tokens in the database, send requests through the TCP port or the front's socket,
// and judge by status, headers and body, and by the rows left behind. Most aim at a path without a
// page or endpoint, so that a 404 proves the guard stepped aside. Pages are guarded by a session
// cookie and the origin of writes, the API and git by a token and its scope.
class GuardsDbTest : public testing::ServedAccountsTest {};

// The inner router has no page at /nowhere: a 404 there means the guards let the request in.
constexpr int kPassed = 404;

TEST_F(GuardsDbTest, PagesPassOnlyWithTheSessionOfAnAuthorizedAccount) {
  int64_t ann = person("ann@example.com"), off = person("off@example.com", false);
  int64_t gone = person("gone@example.com");
  int64_t runner = service("runner");
  // The session is made while the account still exists and the row is deleted next. The cookie
  // then has a good signature and expiry but names nobody.
  auto annSession = session(ann), goneSession = session(gone);
  must("DELETE FROM account WHERE id = $1", {gone});
  // Derived from the served farmer's own setting, so cookies signed here pass its signature check
  // and each bad case fails for the reason it names.
  std::string key = sessionKey(farmer().config().secureKey);
  auto now = std::chrono::system_clock::now();
  auto cookie = [](std::string v) {
    return std::pair<std::string, std::string>{"Cookie", "kelvane_session=" + v};
  };
  // The value has the form id:expiry.signature. The tampering cases below cut it at the colon and
  // the dot and keep the old signature.
  std::string live = signSession(key, ann, now + std::chrono::hours(1));
  struct Case {
    std::string what;
    testing::Headers headers;
    int status;
  };
  // For ann with id 1 and off with id 2, a live value 1:1700000000.SIG becomes 2:1700000000.SIG in
  // the changed-id case and 1:9999999999.SIG in the later-expiry case. Both must fail, since the
  // signature covers the id and the expiry.
  const Case cases[] = {
      {"an active person", {annSession}, kPassed},
      {"a service", {session(runner)}, kPassed},
      {"among other cookies", {{"Cookie", "theme=dark; " + annSession.second + "; x=1"}}, kPassed},
      {"no cookie", {}, 303},
      {"a deactivated person", {session(off)}, 303},
      {"an account that is gone", {goneSession}, 303},
      {"expired a second ago", {cookie(signSession(key, ann, now - std::chrono::seconds(1)))}, 303},
      {"signed under another key",
       {cookie(signSession(sessionKey("old"), ann, now + std::chrono::hours(1)))},
       303},
      {"another account's id under the same signature",
       {cookie(std::to_string(off) + live.substr(live.find(':')))},
       303},
      {"a later expiry under the same signature",
       {cookie(live.substr(0, live.find(':') + 1) + "9999999999" + live.substr(live.find('.')))},
       303},
      {"the signature alone", {cookie(live.substr(live.find('.')))}, 303},
  };
  for (const auto& c : cases) {
    auto r = request("GET", "/nowhere", c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 303) {
      // Each refusal looks the same from outside: a redirect to sign-in, with no hint of whether
      // the cookie or the account was at fault.
      EXPECT_EQ(r->headers.get("Location"), "http://kelvane.test/login") << c.what;
    }
  }
}

TEST_F(GuardsDbTest, ADeactivatedAccountsOpenPageAndStreamAreEnded) {
  int64_t ann = person("ann@example.com"), bob = person("bob@example.com");
  auto s = session(ann);
  // Shows that the session worked first, so the refusals below come from the deactivation alone.
  ASSERT_EQ(request("GET", "/nowhere", {s})->status, kPassed);
  // The cookie stays valid in itself. The refusals show that the account's state is looked up on
  // each request, not taken from the cookie.
  markActive(ann, false);
  auto page = request("GET", "/change/WEB-1", {s, {"Sec-Fetch-Dest", "document"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 303);
  // A stream client cannot show a sign-in page, so it gets a plain 401 where the page gets a
  // redirect.
  auto stream = request("GET", "/wake", {s, {"Accept", "text/event-stream"}});
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 401);
  EXPECT_EQ(stream->body, "session expired\n");
  EXPECT_EQ(request("GET", "/nowhere", {session(bob)})->status, kPassed) << "others stay in";
}

TEST_F(GuardsDbTest, APIRequestsPassWithALiveTokenAndMarkItsUse) {
  std::string ann = tokenOf(person("ann@example.com")),
              off = tokenOf(person("off@example.com", false));
  std::string runner = tokenOf(service("runner")), revoked = tokenOf(person("rev@example.com"));
  // The row is found by the token's hash, which is what the table holds; the token itself is known
  // only to this test.
  must("UPDATE token SET revoked_at = now() WHERE token_hash = $1", {hashToken(revoked)});
  struct Case {
    std::string what, authorization;
    int status;
    // Whether the answer carries WWW-Authenticate. It does when no Bearer credentials were sent,
    // and does not when a Bearer token was sent but is not accepted.
    bool challenge;
  };
  const Case cases[] = {
      {"an active person's token", "Bearer " + ann, kPassed, false},
      {"a service's token", "Bearer " + runner, kPassed, false},
      {"a deactivated person's token", "Bearer " + off, 401, false},
      {"a revoked token", "Bearer " + revoked, 401, false},
      {"the hash of a token", "Bearer " + hashToken(ann), 401, false},
      {"the scheme in lower case", "bearer " + ann, 401, true},
      {"basic credentials", "Basic a2VsdmFuZTp4", 401, true},
      {"none", "", 401, true},
  };
  for (const auto& c : cases) {
    testing::Headers h;
    // An empty entry means the header is left out, not sent empty.
    if (!c.authorization.empty()) h.emplace_back("Authorization", c.authorization);
    auto r = request("GET", "/api/nowhere", h);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->headers.get("WWW-Authenticate"), c.challenge ? "Bearer realm=\"kelvane\"" : "")
        << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r->body, "unauthorized\n") << c.what;
    }
  }
  // Two used tokens in total, and the next query finds two among ann's and runner's. Together they
  // prove that the refused tokens were not marked.
  EXPECT_EQ(count("SELECT 1 FROM token WHERE last_api_at IS NOT NULL"), 2);
  EXPECT_EQ(count("SELECT 1 FROM token WHERE last_api_at IS NOT NULL AND token_hash IN ($1, $2)",
                  {hashToken(ann), hashToken(runner)}),
            2);
}

// Each scope against the routes its holder might try: what it covers gets through the guard
// (whatever the endpoint then answers), the rest is refused with the scope's own words.
TEST_F(GuardsDbTest, ATokenDoesOnlyWhatItsScopeCovers) {
  int64_t runner = service("runner"), ann = person("ann@example.com");
  // Reports a failure with EXPECT because ASSERT would need a lambda that returns nothing. The
  // empty string then makes the later requests fail as well.
  auto mint = [&](int64_t account, TokenScope scope) {
    auto t = createToken(ctx_, pool(), account, scope);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : "";
  };
  const std::string git = mint(runner, TokenScope::git), deploy = mint(runner, TokenScope::deploy),
                    all = mint(ann, TokenScope::all);
  const std::string kOnlyGit = "this token may only clone and fetch\n",
                    kOnlyDeploys = "this token may only report and read deploys\n";
  struct Route {
    std::string method, path, body;
    bool deploys;  // a deploy token's business
  };
  // Matching is by exact path: /api/deploys is open to a deploy token, also with a query string,
  // while /api/deploys/ with a trailing slash is not.
  const Route routes[] = {
      {"GET", "/api/changes", "", false},
      {"POST", "/api/changes", R"({"Repo":"web"})", false},
      {"POST", "/api/changes/WEB-1/merge", "", false},
      {"PATCH", "/api/changes/WEB-1", R"({"Status":"closed"})", false},
      {"GET", "/api/repos", "", false},
      // A slug the registry refuses before it would seed from the mirror.
      {"POST", "/api/repos", R"({"Owner":"acme","Name":"web","Slug":"Web"})", false},
      {"DELETE", "/api/comments/1", "", false},
      {"GET", "/api/checks/1/output", "", false},
      {"GET", "/api/deploys/", "", false},
      {"GET", "/api/deploys", "", true},
      {"GET", "/api/deploys?live=1&repo=web", "", true},
      {"POST", "/api/deploys", R"({"Repo":"web","Service":"api","SHA":"x"})", true},
  };
  struct Scope {
    std::string name, token;
  };
  // The order matters. The "all" token comes last because its requests may create rows, and the
  // check for an untouched database runs after each of the narrower scopes.
  const Scope scopes[] = {{"git", git}, {"deploy", deploy}, {"all", all}};
  for (const auto& sc : scopes) {
    for (const auto& r : routes) {
      std::string what = sc.name + " " + r.method + " " + r.path;
      auto got = http::testing::roundTrip(
          served_->port(), r.method, r.path,
          {{"Authorization", "Bearer " + sc.token}, {"Content-Type", "application/json"}}, r.body);
      ASSERT_TRUE(got) << what;
      bool allowed = sc.name == "all" || (sc.name == "deploy" && r.deploys);
      if (allowed) {
        // Many of these requests name things that do not exist, so the endpoint may well answer
        // with an error. Passing the guard means just that the answer is neither 401 nor 403.
        EXPECT_NE(got->status, 403) << what << ": " << got->body;
        EXPECT_NE(got->status, 401) << what << ": " << got->body;
      } else {
        EXPECT_EQ(got->status, 403) << what;
        EXPECT_EQ(got->body, sc.name == "git" ? kOnlyGit : kOnlyDeploys) << what;
      }
    }
    // A 403 alone would not show that the endpoint was never run; empty repo and change tables
    // show that the refused writes had no effect.
    if (sc.name != "all") {
      EXPECT_EQ(count("SELECT 1 FROM repo UNION ALL SELECT 1 FROM change"), 0)
          << "a refused " << sc.name << " token changed something";
    }
  }
}

// Git asks the farmer before every request; a git token may clone and fetch and nothing else,
// a deploy token may not use git at all.
TEST_F(GuardsDbTest, GitAuthLetsAGitTokenFetchButNotPush) {
  int64_t runner = service("runner");
  auto mint = [&](TokenScope scope) {
    auto t = createToken(ctx_, pool(), runner, scope);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : "";
  };
  struct Request {
    std::string what, uri;
    // True for requests that only read. A push is recognised already when it asks for refs, by the
    // service parameter wherever it stands in the query.
    bool fetch;
  };
  const Request requests[] = {
      {"refs for a fetch", "/web.git/info/refs?service=git-upload-pack", true},
      {"a fetch", "/web.git/git-upload-pack", true},
      {"a dumb read", "/web.git/HEAD", true},
      {"refs for a push", "/web.git/info/refs?service=git-receive-pack", false},
      {"refs for a push among other parameters", "/web.git/info/refs?x=1&service=git-receive-pack",
       false},
      {"a push", "/web.git/git-receive-pack", false},
      {"no repo named", "/", false},
      {"no uri forwarded", "", false},
  };
  struct Scope {
    TokenScope scope;
    std::string token;
  };
  // All three tokens belong to one account, so any difference in the answers comes from the scope.
  const Scope scopes[] = {{TokenScope::git, mint(TokenScope::git)},
                          {TokenScope::deploy, mint(TokenScope::deploy)},
                          {TokenScope::all, mint(TokenScope::all)}};
  for (const auto& sc : scopes) {
    for (const auto& r : requests) {
      std::string what = std::string(scopeName(sc.scope)) + ": " + r.what;
      // Git sends Basic credentials: the token goes in the password's place, after the user name
      // and a colon.
      testing::Headers h = {{"Authorization", "Basic " + base64Encode("kelvane:" + sc.token)}};
      // The original git address travels in this header, as the request itself goes to /git-auth.
      // The empty case leaves the header out.
      if (!r.uri.empty()) h.emplace_back("X-Forwarded-Uri", r.uri);
      auto got = request("GET", "/git-auth", h);
      ASSERT_TRUE(got) << what;
      // An "all" token passes even without a repo or a forwarded address. A git token needs an
      // address that is recognisably a read, so a missing one is refused.
      bool allowed = sc.scope == TokenScope::all || (sc.scope == TokenScope::git && r.fetch);
      if (allowed) {
        EXPECT_EQ(got->status, 200) << what << ": " << got->body;
        // On success the answer names the account behind the token; a refusal must not name it, as
        // checked below.
        EXPECT_EQ(got->headers.get("Kelvane-Subject"), "runner") << what;
      } else {
        EXPECT_EQ(got->status, 403) << what;
        EXPECT_EQ(got->body, sc.scope == TokenScope::git
                                 ? "this token may only clone and fetch\n"
                                 : "this token may only report and read deploys\n")
            << what;
        EXPECT_EQ(got->headers.get("Kelvane-Subject"), "") << what;
      }
    }
  }
}

TEST_F(GuardsDbTest, WritesFromOtherOriginsAreRefusedOnEveryPage) {
  auto s = session(person("ann@example.com"));
  // Includes /nowhere, which has no page: the origin check comes before routing, so an unknown
  // path answers 403 too.
  const char* paths[] = {"/",        "/retry",    "/settings",   "/change/WEB-1", "/checks/1",
                         "/deploys", "/repo/web", "/live/boxes", "/wake",         "/nowhere"};
  struct Origin {
    std::string what;
    testing::Headers headers;
  };
  const Origin origins[] = {
      {"another site", {{"Sec-Fetch-Site", "cross-site"}}},
      {"a sibling site with our Origin",
       {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://kelvane.test"}}},
      {"another Origin", {{"Origin", "http://evil.test"}}},
      {"no origin at all", {}},
  };
  for (const char* path : paths) {
    // Ten paths, four methods and four origins make 160 refused writes.
    for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
      for (const auto& o : origins) {
        testing::Headers h = o.headers;
        // A live session goes with each request, so the 403 is due to the origin and not to a
        // missing login.
        h.push_back(s);
        auto r = request(method, path, h, "do=revoke&id=1");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << method << " " << path << ": " << o.what;
        EXPECT_EQ(r->body, "cross-origin write refused\n");
      }
    }
    // From our own pages the write reaches the page (the wake stream would stay open).
    if (std::string_view(path) == "/wake") continue;
    auto ours = request("POST", path, {s, {"Origin", "http://kelvane.test"}}, "x=1");
    ASSERT_TRUE(ours);
    // The page may still reject this body or know no POST; what counts is that the origin guard
    // let it through.
    EXPECT_NE(ours->status, 403) << path;
  }
}

TEST_F(GuardsDbTest, LogoutEndsTheSessionInTheBrowserAndRecordsWho) {
  int64_t ann = person("ann@example.com");
  // Goes through the front's socket because the forwarded address is believed only there, and the
  // trail below expects it.
  auto r = fromFront("GET", "/logout",
                     {session(ann), {"X-Forwarded-For", "203.0.113.7"}, {"User-Agent", "Firefox"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->headers.get("Location"), "http://kelvane.test/login");
  // Max-Age=0 with an empty value makes the browser drop the cookie at once.
  EXPECT_EQ(r->headers.get("Set-Cookie"),
            "kelvane_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // No session: nothing to record.
  r = request("POST", "/logout", {{"Cookie", "kelvane_session=forged"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  // Still one entry after two logouts: the forged cookie got the same redirect but named no
  // account to record. An entry reads actor, action, target, location.
  EXPECT_THAT(trail(), ElementsAre("ann@example.com logout kelvane 203.0.113.7"));
  EXPECT_EQ(count("SELECT 1 FROM audit_event WHERE user_agent = 'Firefox'"), 1);
}

// Any process on the farmer's host can reach its loopback port and say whom it forwards for;
// only the front's socket, which only the front's user may open, is believed.
TEST_F(GuardsDbTest, OnlyTheFrontsSocketNamesTheClient) {
  int64_t ann = person("ann@example.com");
  const testing::Headers forwarded = {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}};
  // Takes the headers by value and adds a session, since a logout without one leaves no entry in
  // the trail to compare.
  auto with = [&](testing::Headers h) {
    h.push_back(session(ann));
    return h;
  };
  ASSERT_EQ(request("GET", "/logout", with(forwarded))->status, 303);
  ASSERT_EQ(fromFront("GET", "/logout", with(forwarded))->status, 303);
  ASSERT_EQ(fromFront("GET", "/logout", with({}))->status, 303);
  EXPECT_THAT(trail(), ElementsAre("ann@example.com logout kelvane 127.0.0.1",
                                   "ann@example.com logout kelvane 203.0.113.7",
                                   "ann@example.com logout kelvane unix"));

  // Pages and the API answer through the socket as through the port.
  auto page = fromFront("GET", "/nowhere", with({}));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, kPassed);
  // The socket vouches for the client's address and nothing more; the API still needs its token
  // there.
  auto api = fromFront("GET", "/api/changes", {{"Authorization", "Bearer " + tokenOf(ann)}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200) << api->body;

  // Only its owner and group may open the socket.
  struct stat st {};
  ASSERT_EQ(::stat(frontSocket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits that st_mode also holds. 0660 is read and write for owner
  // and group, and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

}  // namespace
}  // namespace kelvane::farmer::accounts
