// The settings page's account and token actions, behind the session guard as the page has
// them: answers, changes and the audit trail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "farmer/accounts/guards.h"
#include "farmer/accounts/settings_actions.h"

namespace kelvane::farmer::accounts {
namespace {

using testing::Answer;
using ::testing::ElementsAre;

// Posts settings forms through requireLogin to setActive, issue and revoke, then checks the
// answer, the rows and the audit trail. The post() helper signs a session for the acting account
// and dispatches on the form's "do" field, so each request takes the path from cookie to guard to
// action. A token's plain text exists only in the callback given to issue, which saves it in
// shown_ for the test to inspect. Steps within a test share one database, so their order matters.
class SettingsActionsTest : public testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    sessions_ =
        std::make_unique<Sessions>(pool(), *parseURL("http://kelvane.test"), sessionKey("secure"));
  }
  // Signs a one-hour session with the key that sessions_ itself checks against, and sends an
  // Origin equal to the URL that sessions_ was built with.
  testing::Headers as(int64_t account) {
    return {{"Cookie", "kelvane_session=" +
                           signSession(sessions_->key(), account,
                                       std::chrono::system_clock::now() + std::chrono::hours(1))},
            {"Origin", "http://kelvane.test"}};
  }
  // A form post to /settings by the account, dispatched as the page does.
  Answer post(int64_t account, const std::string& form) {
    http::Handler page = [this](http::Request& req, http::Response& resp) {
      std::string what = req.formValue("do");
      if (what == "activate" || what == "deactivate") {
        // Both directions share one action; the last argument is true for activate and false for
        // deactivate.
        setActive(resp, req, *sessions_, req.formValue("id"), what == "activate");
      } else if (what == "create token") {
        issue(resp, req, *sessions_, [&](const std::string& token, const std::string& holder) {
          // Holder first, then a space and the token. The holder may contain spaces, so a test has
          // to cut at a known length or at the last space.
          shown_ = holder + " " + token;
          resp.writeHeader(200);
        });
      } else if (what == "revoke") {
        revoke(resp, req, *sessions_, req.formValue("id"));
      }
    };
    // The guard wraps the dispatcher, so a request it turns away never reaches an action.
    return testing::call(
        requireLogin(*sessions_, page),
        {.method = "POST", .target = "/settings", .headers = as(account), .body = form});
  }

  std::unique_ptr<Sessions> sessions_;
  // Keeps its value until the next token is issued, so a test that expects none must clear it
  // first.
  std::string shown_;
};

TEST_F(SettingsActionsTest, ActivateAndDeactivate) {
  int64_t ann = person("ann@example.com"), bob = person("bob@example.com");
  int64_t runner = service("runner"), cy = person("cy@example.com", false);
  struct Step {
    std::string what, form;
    int status;
    std::string body;
  };
  const std::string last =
      "that is the last active operator, and deactivating it would leave nobody who can "
      "activate anybody\n";
  // All steps are sent by ann. Activating someone already active and deactivating the runner both
  // answer 303, yet neither appears in the trail checked at the end.
  const Step steps[] = {
      {"a bad id", "do=deactivate&id=bob", 400, "bad account id\n"},
      {"an empty id", "do=activate&id=", 400, "bad account id\n"},
      {"oneself", fmt::format("do=deactivate&id={}", ann), 409,
       "you cannot deactivate yourself; ask another operator\n"},
      {"another operator", fmt::format("do=deactivate&id={}", bob), 303, ""},
      {"a service", fmt::format("do=deactivate&id={}", runner), 303, ""},
      {"someone already active", fmt::format("do=activate&id={}", ann), 303, ""},
      {"a new person", fmt::format("do=activate&id={}", cy), 303, ""},
  };
  for (const auto& s : steps) {
    Answer a = post(ann, s.form);
    EXPECT_EQ(a.status, s.status) << s.what;
    if (s.status == 303) {
      EXPECT_EQ(a.headers.get("Location"), "/settings") << s.what;
    } else {
      EXPECT_EQ(a.body, s.body) << s.what;
    }
  }
  // cy deactivates ann; then cy is the last.
  EXPECT_EQ(post(cy, fmt::format("do=deactivate&id={}", ann)).status, 303);
  markActive(cy, true);
  // cy is the last active person but also the target of the request, so the 409 alone does not
  // tell which of the two rules answered.
  Answer a = post(cy, fmt::format("do=deactivate&id={}", cy));
  EXPECT_EQ(a.status, 409);
  // Swapping the operator directly in SQL keeps these changes out of the audit trail.
  must("UPDATE account SET active = false WHERE id = $1", {cy});
  must("UPDATE account SET active = true WHERE id = $1", {ann});
  a = post(ann, fmt::format("do=deactivate&id={}", ann));
  // With both rules applicable, the one about oneself is reported first.
  EXPECT_EQ(a.body, "you cannot deactivate yourself; ask another operator\n");
  // Only the last operator left, asked by a service's session: the rule itself answers.
  a = post(runner, fmt::format("do=deactivate&id={}", ann));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, last);
  // Three entries for three real changes: refusals, requests that changed nothing and the direct
  // SQL updates leave none.
  EXPECT_THAT(trail(), ElementsAre("ann@example.com account-deactivate bob@example.com 127.0.0.1",
                                   "ann@example.com account-activate cy@example.com 127.0.0.1",
                                   "cy@example.com account-deactivate ann@example.com 127.0.0.1"));
}

TEST_F(SettingsActionsTest, IssueForOneselfOrAServiceAndShowOnce) {
  int64_t ann = person("ann@example.com", true, "Ann");
  Answer a = post(ann, "do=create+token");
  EXPECT_EQ(a.status, 200);
  // The page holds a token that is shown once, so it must not be kept in a cache.
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  ASSERT_THAT(shown_, ::testing::MatchesRegex("Ann [0-9a-f]{48}"));
  // Skips "Ann " (four characters) to leave the 48 hex digits.
  std::string mine = shown_.substr(4);
  // The row is found by hash, which is how the database knows the token.
  EXPECT_EQ(count("SELECT 1 FROM token WHERE account_id = $1 AND token_hash = $2",
                  {ann, hashToken(mine)}),
            1);

  // The plus signs decode to spaces, which are trimmed. No runner exists yet in this test, so
  // issuing the token also creates the service.
  a = post(ann, "do=create+token&service=+runner+");
  EXPECT_EQ(a.status, 200);
  // Shown as the service's, never as a person's.
  ASSERT_THAT(shown_, ::testing::MatchesRegex("runner \\(service\\) [0-9a-f]{48}"));
  // The service's token belongs to the service and outlives what happens to the operator.
  markActive(ann, false);
  // "runner (service) " is 17 characters long: 6 for the name, a space, 9 for the label and a
  // space.
  auto holder = validateToken(ctx_, pool(), shown_.substr(17));
  // The first check is that the lookup itself worked, the second that it found a holder.
  ASSERT_TRUE(holder);
  ASSERT_TRUE(*holder);
  EXPECT_EQ((*holder)->Name, "runner");
  EXPECT_TRUE((*holder)->Service);
  EXPECT_THAT(trail(), ElementsAre("ann@example.com token-issue ann@example.com 127.0.0.1",
                                   "ann@example.com token-issue runner 127.0.0.1"));
}

TEST_F(SettingsActionsTest, IssueGivesTheTokenTheScopeAsked) {
  int64_t ann = person("ann@example.com", true, "Ann");
  struct Case {
    std::string form;
    std::string scope;  // empty: refused
  };
  // A missing scope means all, and surrounding spaces are trimmed, but letter case counts: GIT is
  // refused.
  const Case cases[] = {
      {"do=create+token", "all"},
      {"do=create+token&scope=all", "all"},
      {"do=create+token&service=runner&scope=git", "git"},
      {"do=create+token&service=deployer&scope=+deploy+", "deploy"},
      {"do=create+token&scope=admin", ""},
      {"do=create+token&scope=GIT", ""},
  };
  for (const auto& c : cases) {
    // Without this, a refused case would still see the token of the case before it.
    shown_.clear();
    Answer a = post(ann, c.form);
    if (c.scope.empty()) {
      EXPECT_EQ(a.status, 400) << c.form;
      EXPECT_EQ(a.body, "token scope must be git, deploy or all\n") << c.form;
      EXPECT_EQ(shown_, "") << c.form;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.form;
    // Cuts at the last space, which works for "Ann" and for "runner (service)" alike.
    std::string token = shown_.substr(shown_.rfind(' ') + 1);
    EXPECT_EQ(must("SELECT scope FROM token WHERE token_hash = $1", {hashToken(token)})[0].text(0),
              c.scope)
        << c.form;
  }
  EXPECT_EQ(count("SELECT 1 FROM token"), 4) << "a refused scope issues nothing";
}

TEST_F(SettingsActionsTest, IssueWithoutAnAccountIsRefused) {
  // Calls issue without requireLogin in front, which is how a request with no account reaches it.
  Answer a = testing::call(
      [&](http::Request& req, http::Response& resp) {
        issue(resp, req, *sessions_, [](const std::string&, const std::string&) {});
      },
      {.method = "POST", .target = "/settings", .body = "do=create+token"});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "no account behind this session\n");
  EXPECT_EQ(count("SELECT 1 FROM token"), 0);
}

TEST_F(SettingsActionsTest, RevokeOnceAndAuditOnce) {
  int64_t ann = person("ann@example.com");
  tokenOf(service("runner"));
  // The table holds just the one token made above, so no condition is needed.
  int64_t id = must("SELECT id FROM token")[0].int64(0);
  EXPECT_EQ(post(ann, "do=revoke&id=x").body, "bad token id\n");
  // The second round finds the token already revoked and must give the same answer without another
  // audit entry.
  for (int i = 0; i < 2; i++) {
    Answer a = post(ann, fmt::format("do=revoke&id={}", id));
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.headers.get("Location"), "/settings");
  }
  // An id that matches no token is answered like a successful revoke and is not audited either.
  EXPECT_EQ(post(ann, "do=revoke&id=999").status, 303);
  EXPECT_THAT(trail(), ElementsAre("ann@example.com token-revoke runner 127.0.0.1"));
  EXPECT_EQ(count("SELECT 1 FROM token WHERE revoked_at IS NOT NULL"), 1);
}

}  // namespace
}  // namespace kelvane::farmer::accounts
