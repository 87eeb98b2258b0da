// The settings page: every form's refusal with its text, what each accepted form changes, the
// token shown once, repo removal, the checklist, and the fleet group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dashboard_fixture.h"
#include "farmer/render/section.h"

namespace kelvane::farmer::pages {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using testing::Call;
using testing::occurrences;

// Returns the trimmed text of the page's alert paragraph, or an empty string when there is none.
// The text is still HTML-escaped, which is why expected messages spell a quote as &#39;.
std::string errorOf(const std::string& body) {
  std::string open = "<p class=\"error\" role=\"alert\">";
  size_t at = body.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  std::string rest = body.substr(at, body.find("</p>", at) - at);
  return std::string(trimSpace(rest));
}

class SettingsPageTest : public testing::DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    ann_ = person("ann@example.com", true, "Ann");
    // The checklist tests depend on this origin: web does not count as a registered repo, so that
    // step stays open until a test adds another one.
    addHosted("web", repos::kOriginBootstrap);  // the product's own: no repo of the operator's
  }
  int64_t ann_ = 0;
};

TEST_F(SettingsPageTest, Refusals) {
  // A service with a deploy is what makes the "has deploys" refusal reachable. It is also the
  // single service row that must remain at the end.
  service("web", "shipped");
  deploy("web", "shipped", tip("web", "main"));
  struct Case {
    std::string form, error;
  };
  // The forms are URL-encoded, so +++ is a name of three spaces, which counts as no name, and
  // web+prod is refused for the space in it. The confirm text is case-sensitive: Web does not
  // confirm web.
  for (const Case& c : {
           Case{"do=launch", "unknown form"},
           Case{"do=add+service&repo=web&name=+++", "a service needs a name"},
           Case{"do=add+service&repo=web&name=web+prod",
                "service name must be alphanumeric, &#39;_&#39;, or &#39;-&#39;"},
           Case{"do=add+service&repo=nosuch&name=web-prod", "unknown repo nosuch"},
           Case{"do=remove+service&repo=web&name=shipped",
                "shipped has deploys; removing it would take their history with it"},
           Case{"do=add+repo&owner=acme&name=x&slug=", "owner, name, and slug are required"},
           Case{"do=add+repo&owner=acme&name=x&slug=Bad%21",
                "slug must be alphanumeric, &#39;_&#39;, or &#39;-&#39;"},
           Case{"do=remove+repo&slug=nosuch&confirm=nosuch", "unknown repo nosuch"},
           Case{"do=remove+repo&slug=web&confirm=Web",
                "to remove web, type its slug in the confirm box"},
           Case{"do=remove+repo&slug=web&confirm=",
                "to remove web, type its slug in the confirm box"},
           Case{"do=save+commit+convention&pattern=%28&conventions=x",
                "that pattern is not a regexp: "},
       }) {
    Answer a = settingsPost(ann_, c.form);
    EXPECT_EQ(a.status, 400) << c.form;
    // A prefix is enough because the regexp refusal goes on with the details of the error.
    EXPECT_THAT(errorOf(a.body), ::testing::StartsWith(c.error)) << c.form;
    EXPECT_THAT(a.body, HasSubstr("<title>settings</title>")) << c.form;
  }
  // Nothing changed.
  EXPECT_EQ(must("SELECT count(*) FROM service")[0].int64(0), 1);
  EXPECT_TRUE(hosting_->repoBySlug("web"));
  EXPECT_EQ(must("SELECT count(*) FROM commit_policy")[0].int64(0), 0);
}

TEST_F(SettingsPageTest, MethodsAndUnreadableForms) {
  Answer a = accounts::testing::call(settingsHandler(),
                                     {.method = "PUT", .target = "/settings", .headers = as(ann_)});
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "method not allowed\n");
  // %zz is not a valid percent escape, so the form cannot be decoded and is refused before any
  // field is looked at.
  a = accounts::testing::call(
      settingsHandler(),
      {.method = "POST", .target = "/settings", .headers = as(ann_), .body = "do=%zz"});
  EXPECT_EQ(a.status, 400);
}

TEST_F(SettingsPageTest, AcceptedFormsRedirectAndTakeEffect) {
  struct Case {
    std::string form;
    // For the removal the query is 1 - count(*), so that no rows left also gives the expected 1.
    std::string check;  // a query that must count one row afterwards
  };
  // The cases share one database and run in order: the service is added, added again without a
  // second row, and removed at the end. Spaces around repo, name and conventions are trimmed, but
  // the pattern keeps its trailing space, since in "^feat: " it is part of what must match.
  for (const Case& c : {
           Case{"do=add+service&repo=+web+&name=+web-prod+",
                "SELECT count(*) FROM service WHERE repo = 'web' AND name = 'web-prod'"},
           Case{"do=add+service&repo=web&name=web-prod",  // again: still one
                "SELECT count(*) FROM service WHERE repo = 'web' AND name = 'web-prod'"},
           Case{"do=save+commit+convention&pattern=%5Efeat%3A+&conventions=++say+feat+",
                "SELECT count(*) FROM commit_policy WHERE pattern = '^feat: ' AND "
                "conventions = 'say feat'"},
           Case{"do=remove+service&repo=web&name=web-prod",
                "SELECT 1 - count(*) FROM service WHERE repo = 'web'"},
       }) {
    Answer a = settingsPost(ann_, c.form);
    EXPECT_EQ(a.status, 303) << c.form << ": " << a.body;
    EXPECT_EQ(a.headers.get("Location"), "/settings") << c.form;
    EXPECT_EQ(must(c.check)[0].int64(0), 1) << c.form;
  }
  // The page script's posts are answered with Ajax-Location instead.
  auto h = as(ann_);
  // This header marks the post as the page script's. The answer is then a 200 that names the next
  // page in Ajax-Location, in place of the 303 a plain form gets.
  h.emplace_back("Ajax-Referer", "http://kelvane.test/settings");
  Answer a = accounts::testing::call(settingsHandler(), {.method = "POST",
                                                         .target = "/settings",
                                                         .headers = h,
                                                         .body = "do=add+service&repo=web&name=x"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Ajax-Location"), "/settings");
}

TEST_F(SettingsPageTest, ATokenIsShownOnceAfterTheRedirect) {
  // Built once and reused, so the post and both later reads carry the same cookie. The token is
  // held for the session that created it, not for the account.
  auto session = as(ann_);
  auto call = [&](Call c) {
    c.headers = session;
    return accounts::testing::call(settingsHandler(), std::move(c));
  };
  Answer post = call({.method = "POST", .target = "/settings", .body = "do=create+token"});
  ASSERT_EQ(post.status, 303) << post.body;
  std::string location = post.headers.get("Location");
  ASSERT_THAT(location, ::testing::StartsWith("/settings?shown="));
  // The token must not travel in the answer to the post; the redirect carries a key in shown=
  // under which it can be fetched once.
  EXPECT_THAT(post.body, Not(HasSubstr("new-token")));
  EXPECT_EQ(must("SELECT count(*) FROM token")[0].int64(0), 1);

  // Another session of the same person does not get it.
  auto otherSession = accounts::testing::Headers{
      {"Cookie", "kelvane_session=" + accounts::signSession(sessions_->key(), ann_,
                                                            std::chrono::system_clock::now() +
                                                                std::chrono::hours(3))}};
  // Besides showing nothing, this visit must not use the token up: the owner's request below still
  // has to get it.
  Answer other =
      accounts::testing::call(settingsHandler(), {.target = location, .headers = otherSession});
  EXPECT_EQ(other.status, 200);
  EXPECT_THAT(other.body, Not(HasSubstr("new-token")));

  Answer shown = call({.target = location});
  EXPECT_EQ(shown.status, 200);
  // no-store keeps browsers and caches from holding a copy of the page with the token in it.
  EXPECT_EQ(shown.headers.get("Cache-Control"), "no-store");
  ASSERT_THAT(shown.body, HasSubstr("<pre class=\"new-token\">"));
  // 11 skips the 9 characters of new-token and the two that close the tag, the quote and the angle
  // bracket.
  std::string token = shown.body.substr(shown.body.find("new-token") + 11);
  token = std::string(trimSpace(token.substr(0, token.find("</pre>"))));
  EXPECT_EQ(token.size(), 48u);
  // Finding the row by the hash of the displayed text proves that the page showed the real token.
  EXPECT_EQ(
      must("SELECT count(*) FROM token WHERE token_hash = $1", {accounts::hashToken(token)})[0]
          .int64(0),
      1);

  Answer again = call({.target = location});
  EXPECT_EQ(again.status, 200);
  EXPECT_THAT(again.body, Not(HasSubstr("new-token")));
  EXPECT_EQ(must("SELECT count(*) FROM token")[0].int64(0), 1);
}

TEST(ShownTokens, OnceForItsSessionWithinAMinute) {
  ShownTokens shelf;
  TimePoint t0 = std::chrono::system_clock::now();
  std::string k = shelf.put("s1", {"tok", "Ann"}, t0);
  // A take from the wrong session returns nothing and leaves the entry in place, as the next take
  // shows.
  EXPECT_FALSE(shelf.take(k, "s2", t0));  // not yours
  auto got = shelf.take(k, "s1", t0 + std::chrono::seconds(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token, "tok");
  // The time is back at t0, well within the limit, so the entry can be missing only because it was
  // already taken.
  EXPECT_FALSE(shelf.take(k, "s1", t0));  // once
  k = shelf.put("s1", {"tok2", "Ann"}, t0);
  // The limit lies between the two ages tried: 1 second is accepted above and 61 seconds is not. A
  // fresh entry is needed here because the first is gone.
  EXPECT_FALSE(shelf.take(k, "s1", t0 + std::chrono::seconds(61)));  // too late
  EXPECT_FALSE(shelf.take("", "s1", t0));
}

TEST_F(SettingsPageTest, RemovingARepoTakesItsRowsAndItsRepository) {
  std::string id = openChange("web", "doomed");
  service("web", "web-prod");
  deploy("web", "web-prod", tip("web", "main"));
  // A rehearsal row is the exception to the removal: it names the repo but must outlive it, as the
  // count further down checks.
  must(
      "INSERT INTO backup_rehearsal (repo, key, bytes, ok, detail) VALUES ('web', 'k', 1, true, "
      "'ok')");
  ASSERT_TRUE(fs::exists(repoDir("web")));
  Answer a = settingsPost(ann_, "do=remove+repo&slug=web&confirm=+web+");
  EXPECT_EQ(a.status, 303) << a.body;
  EXPECT_FALSE(hosting_->repoBySlug("web"));
  EXPECT_FALSE(fs::exists(repoDir("web")));
  for (const char* table : {"change", "service", "deploy", "repo"}) {
    // The repo table is keyed by slug, while the others refer to it through a repo column.
    EXPECT_EQ(
        must(std::string("SELECT count(*) FROM ") + table +
             (std::string(table) == "repo" ? " WHERE slug = 'web'" : " WHERE repo = 'web'"))[0]
            .int64(0),
        0)
        << table;
  }
  EXPECT_EQ(must("SELECT count(*) FROM backup_rehearsal WHERE repo = 'web'")[0].int64(0), 1);
  // Registered again, the slug starts over at change 1.
  addHosted("web");
  // The removed change had been the first of web, so number 1 here shows that the numbering was
  // cleared along with the rows.
  auto c = changes_->createChange(ctx_, "web", std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Num, 1);
}

TEST_F(SettingsPageTest, TheGroupsShowWhatIsThere) {
  int64_t bob = person("bob@example.com", true, "");
  int64_t cy = person("cy@example.com", false, "Cy");
  // A service account has no email and is counted apart. The four people are Ann, Bob and Dee, who
  // are active, and Cy, who waits.
  must("INSERT INTO account (email, name, service) VALUES ('', 'runner', true)");
  std::string long_name(40, 'x');
  int64_t dee = person("dee@example.com", true, "Dée " + long_name);
  (void)dee;
  auto t = accounts::createToken(ctx_, pool(), bob, accounts::TokenScope::git);
  ASSERT_TRUE(t);
  // Two boxes on one host make the summary name the host instead of counting hosts. The ids differ
  // from the first character, and the page shows the first 8.
  must(
      "INSERT INTO box (id, host) VALUES ('0123456789abcdef', 'ci-1'), ('fedcba9876543210', "
      "'ci-1')");
  Answer a = settingsGet(ann_);
  ASSERT_EQ(a.status, 200);
  const std::string& b = a.body;
  EXPECT_THAT(b, HasSubstr("3 active, 1 waiting, 1 service"));
  EXPECT_THAT(b, HasSubstr("(you)"));
  EXPECT_THAT(b, HasSubstr("type=\"hidden\" value=\"activate\""));
  EXPECT_THAT(b, HasSubstr("type=\"hidden\" value=\"" + std::to_string(cy) + "\""));
  EXPECT_THAT(b, HasSubstr("1 token"));
  // Each token says what it may do; a new one is given its scope.
  EXPECT_THAT(b, HasSubstr("scope git"));
  EXPECT_THAT(b, HasSubstr("<select name=\"scope\">"));
  EXPECT_THAT(b, HasSubstr("<option value=\"deploy\">"));
  EXPECT_THAT(b, HasSubstr("2 boxes"));
  EXPECT_THAT(b, HasSubstr("2 boxes on ci-1"));
  EXPECT_THAT(b, HasSubstr("<code>01234567</code>"));
  EXPECT_THAT(b, HasSubstr("1 repo"));
  EXPECT_THAT(b, HasSubstr("not gated"));
  // Bob's token does not move Ann's checklist; the steps are counted for the person who is
  // looking.
  EXPECT_THAT(b, HasSubstr("1 of 4"));
  EXPECT_THAT(b, HasSubstr("id=\"boxes\""));
  EXPECT_THAT(b, HasSubstr("data-stale=\"\""));

  // The boxes region alone.
  Answer f = get(
      [this](http::Request& q, http::Response& r) {
        // Renders a single named region through the live handler, without the rest of the settings
        // page around it.
        render::liveHandler(*views_, {{"boxes", settings_->boxes()}})(q, r);
      },
      "/live/boxes");
  EXPECT_EQ(f.status, 200);
  EXPECT_THAT(f.body, HasSubstr("2 boxes on ci-1"));
}

TEST_F(SettingsPageTest, TheChecklistFollowsTheOperator) {
  // Fetches the page anew at each call, so every check sees the database as the step before it
  // left it.
  auto page = [&] { return settingsGet(ann_).body; };
  EXPECT_THAT(page(), HasSubstr("1 of 4"));
  EXPECT_THAT(page(), HasSubstr("→ mint a token"));
  auto t = accounts::createToken(ctx_, pool(), ann_);
  ASSERT_TRUE(t);
  EXPECT_THAT(page(), HasSubstr("2 of 4"));
  EXPECT_THAT(page(), HasSubstr("→ install the cli"));
  // Stands in for a first call from the cli: a token with a time of API use completes the install
  // step.
  must("UPDATE token SET last_api_at = now()");
  EXPECT_THAT(page(), HasSubstr("3 of 4"));
  EXPECT_THAT(page(), HasSubstr("→ register a repo"));
  addHosted("api");  // a repo of the operator's own
  EXPECT_THAT(page(), HasSubstr("4 of 4"));
}

TEST_F(SettingsPageTest, BackupState) {
  struct Case {
    bool on;
    std::vector<bool> rows;
    std::string state;
  };
  // Being switched off wins over an ok row, and having no rows is a state of its own. One failed
  // row among good ones makes the whole "failing".
  for (const Case& c : {Case{false, {true}, "off"}, Case{true, {}, "no rehearsal yet"},
                        Case{true, {true}, "ok"}, Case{true, {true, false}, "failing"}}) {
    must("DELETE FROM backup_rehearsal");
    int i = 0;
    for (bool ok : c.rows) {
      must(
          "INSERT INTO backup_rehearsal (repo, key, bytes, ok, detail) VALUES ($1, 'k', 1, $2, "
          "'bad bundle')",
          {"r" + std::to_string(i++), ok});
    }
    backupOn_ = c.on;
    // The flag has to be set first, because the settings are rebuilt here for each case and the
    // page must reflect the new value.
    remakeSettings();
    std::string body = settingsGet(ann_).body;
    EXPECT_THAT(body, HasSubstr("<span class=\"count\">" + c.state)) << c.state;
    if (c.state == "failing") {
      // Rows are named r0, r1 and so on in the order of the list, so the false one in {true,
      // false} is r1, and the page must name it with its detail.
      EXPECT_THAT(body, HasSubstr("r1: bad bundle"));
    }
  }
}

TEST_F(SettingsPageTest, OnlyASignedInActivePersonReachesIt) {
  int64_t off = person("off@example.com", false);
  struct Case {
    std::string what;
    accounts::testing::Headers headers;
  };
  auto crossOrigin = as(ann_);
  // Relies on as() placing the Origin header second, after the session. If that order changed,
  // this would overwrite another header.
  crossOrigin[1].second = "http://evil.test";
  for (const Case& c :
       {Case{"signed out", {{"Origin", "http://kelvane.test"}}}, Case{"inactive", as(off)}}) {
    Answer a =
        accounts::testing::call(settingsHandler(), {.method = "POST",
                                                    .target = "/settings",
                                                    .headers = c.headers,
                                                    .body = "do=add+service&repo=web&name=x"});
    // The exact refusal is left open. An accepted form would redirect to /settings or, for the
    // page script, answer 200, so ruling out both is enough.
    EXPECT_NE(a.headers.get("Location"), "/settings") << c.what << " " << a.status;
    EXPECT_NE(a.status, 200) << c.what;
  }
  Answer a = accounts::testing::call(
      accounts::requireSameOrigin(*parseURL("http://kelvane.test"), settingsHandler()),
      {.method = "POST",
       .target = "/settings",
       .headers = crossOrigin,
       .body = "do=add+service&repo=web&name=x"});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(must("SELECT count(*) FROM service")[0].int64(0), 0);
}

TEST(SettingsCounts, AsTheGroupsWriteThem) {
  EXPECT_EQ(plural(0, "box", "boxes"), "0 boxes");
  EXPECT_EQ(plural(1, "box", "boxes"), "1 box");
  // One host is named; any other number of hosts, including none, is counted.
  EXPECT_EQ(boxHosts({{"a", "h1"}}), "1 box on h1");
  EXPECT_EQ(boxHosts({{"a", "h1"}, {"b", "h2"}, {"c", "h1"}}), "3 boxes on 2 hosts");
  EXPECT_EQ(boxHosts({}), "0 boxes on 0 hosts");
  EXPECT_EQ(cutChars("abc", 30), "abc");
  EXPECT_EQ(cutChars("ééé", 2), "éé");
  // The limit counts characters and not bytes: 29 letters and the euro sign are 30 characters in
  // 32 bytes. A cut by bytes would split the sign.
  EXPECT_EQ(cutChars(std::string(29, 'a') + "€x", 30), std::string(29, 'a') + "€");

  accounts::Account me{.ID = 1, .Email = "me@x", .Active = true};
  accounts::Account other{.ID = 2, .Email = "o@x", .Active = true};
  accounts::Account waiting{.ID = 3, .Email = "w@x", .Name = "W"};
  accounts::Account svc{.ID = 4, .Name = "runner", .Service = true};
  // The second argument is the viewer's account ID. The viewer's own row gets a note instead of a
  // button, and a service account gets neither. A missing name falls back to the email, as with
  // me@x.
  auto rows = accountActions({me, other, waiting, svc}, 1);
  EXPECT_EQ(rows[0], (AccountAction{1, "me@x", "active", "note", "(you)"}));
  EXPECT_EQ(rows[1], (AccountAction{2, "o@x", "active", "deactivate", ""}));
  EXPECT_EQ(rows[2], (AccountAction{3, "W", "inactive", "activate", ""}));
  EXPECT_EQ(rows[3], (AccountAction{4, "runner", "service", "", ""}));
  EXPECT_EQ(accountCount(rows), "2 active, 1 waiting, 1 service");
  rows = accountActions({other, waiting}, 1);
  // Without the viewer's row, account 2 is the one active person left, and the note says so.
  EXPECT_EQ(rows[0].Note, "(the last)");

  TimePoint now = std::chrono::system_clock::now();
  accounts::TokenView live{.ID = 7, .Holder = std::string(31, 'h'), .CreatedAt = now};
  accounts::TokenView dead{.ID = 8, .Holder = "x", .CreatedAt = now, .RevokedAt = now};
  TokenRow r = tokenRow(live, now);
  EXPECT_EQ(r.Holder.size(), 30u);
  EXPECT_EQ(r.Used, "never");
  // Revoked tokens are counted apart from live ones, and that part is left out when there are
  // none.
  EXPECT_EQ(tokenCount({tokenRow(live, now), tokenRow(dead, now)}), "1 token, 1 revoked");
  EXPECT_EQ(tokenCount({}), "0 tokens");
}

}  // namespace
}  // namespace kelvane::farmer::pages
