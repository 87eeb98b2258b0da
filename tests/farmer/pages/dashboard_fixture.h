// Test support for the dashboard's pages: real bare repositories under a temporary git root,
// the repo registry over the test database, the embedded views, and handlers called as the
// server would call them, signed in as an account of the test's.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "accounts_fixture.h"
#include "changes_fixture.h"
#include "core/changeid.h"
#include "farmer/accounts/guards.h"
#include "farmer/accounts/session_value.h"
#include "farmer/assets.h"
#include "farmer/backups/object_storage.h"
#include "farmer/backups/rehearsals.h"
#include "farmer/changes/change_store.h"
#include "farmer/deploys/services.h"
#include "farmer/pages/deploy_page.h"
#include "farmer/pages/home_page.h"
#include "farmer/pages/repo_page.h"
#include "farmer/pages/settings_page.h"
#include "farmer/repos/hosting.h"

namespace kelvane::farmer::pages::testing {

namespace fs = std::filesystem;

using accounts::testing::Answer;
using accounts::testing::Call;

// Calls page handlers directly, with no socket. The pages share one hosting_, one database and one
// set of views, so a repo, change or deploy made through a helper is what the next page call
// reads.
class DashboardTest : public farmer::testing::HostedRepoTest {
 protected:
  void SetUp() override {
    HostedRepoTest::SetUp();
    auto v = render::Views::parse(webFiles(), "views", render::BaseLocals{});
    ASSERT_TRUE(v) << v.error().message();
    views_ = std::move(*v);
    // Made before the change store, the rehearsals and the pages, which are all given its git or
    // its registry.
    hosting_ =
        std::make_unique<repos::Hosting>(pool(), repos::BareRepoOptions{.gitRoot = root_.string()});
    changes_ = std::make_unique<changes::ChangeStore>(pool(), hosting_->git());
    // The same site address that as() sends as Origin and that selfURL builds on; the three have
    // to be changed together.
    sessions_ = std::make_unique<accounts::Sessions>(pool(), *parseURL("http://kelvane.test"),
                                                     accounts::sessionKey("secure"));
    // Here because the Rehearsals constructor takes a storage object; it has default options
    // alone.
    storage_ = std::make_unique<backups::ObjectStorage>(backups::StorageOptions{});
    rehearsals_ = std::make_unique<backups::Rehearsals>(
        pool(), hosting_->git(), *storage_, hosting_->registry(),
        backups::Rehearsals::Options{.host = "kelvane.test"});
    home_ = std::make_unique<HomePage>(HomePage::Deps{.db = pool(),
                                                      .registry = hosting_->registry(),
                                                      .git = hosting_->git(),
                                                      .changes = *changes_,
                                                      .views = *views_});
    repoPage_ = std::make_unique<RepoPage>(RepoPage::Deps{.db = pool(),
                                                          .registry = hosting_->registry(),
                                                          .git = hosting_->git(),
                                                          .changes = *changes_,
                                                          .views = *views_});
    deployPage_ = std::make_unique<DeployPage>(
        DeployPage::Deps{.db = pool(), .git = hosting_->git(), .views = *views_});
    remakeSettings();
  }
  // The settings page as backupOn_ now says.
  void remakeSettings() {
    // SetUp builds the page with backupOn_ false, so a test that sets it must call
    // remakeSettings() afterwards.
    settings_ = std::make_unique<SettingsPage>(SettingsPage::Deps{
        .db = pool(),
        .hosting = *hosting_,
        .sessions = *sessions_,
        .views = *views_,
        .rehearsals = *rehearsals_,
        .ssoOn = [] { return false; },
        .backupOn = backupOn_,
        .selfURL =
            [](std::string_view path) { return "http://kelvane.test/" + std::string(path); }});
  }
  // The settings page goes first because it was built from *hosting_. The other pages were built
  // from the hosting's git as well, so none may be called after this.
  void TearDown() override {
    settings_.reset();
    hosting_.reset();
  }

  // A registered repo (main holds one commit) known to the pages' registry.
  void addHosted(const std::string& slug, std::string_view origin = repos::kOriginForm) {
    addRepo(slug, true, origin);
    // The repo was added behind the registry's back; the reload makes the registry take it in
    // before a page asks for it.
    auto s = hosting_->reloadRepos(ctx_);
    ASSERT_TRUE(s) << s.error().message();
  }
  int64_t person(const std::string& email, bool active = true, const std::string& name = "") {
    return must(
               "INSERT INTO account (external_id, email, name, active) "
               "VALUES ('local:' || $1::text, $1, $2, $3) RETURNING id",
               {email, name, active})[0]
        .int64(0);
  }
  // An open change of the repo with a title, updated at the given second.
  std::string openChange(const std::string& slug, const std::string& title, int64_t at = 0) {
    auto c = changes_->createChange(ctx_, slug, std::nullopt);
    EXPECT_TRUE(c) << c.error().message();
    // Written straight to the table so that a test controls the order of activity. An at of 0
    // means "not given" and becomes 1700000000, so second 0 itself cannot be asked for.
    must("UPDATE change SET title = $3, updated_at = to_timestamp($4) WHERE repo = $1 AND num = $2",
         {slug, c->Num, title, at ? at : int64_t(1700000000)});
    return c->ID;
  }
  // The commit merged as the change: a commit on main and the change marked merged.
  std::string merge(const std::string& slug, const std::string& id, const std::string& file) {
    // The file's content is the change's ID, so merges of different changes into the same file
    // still differ.
    std::string sha = commit(slug, "main", "squash of " + id + "\n", {{file, id + "\n"}});
    auto ref = core::parseChangeID(id);
    EXPECT_TRUE(ref);
    // merge_sha is what ties the commit on main to its change. The row is keyed by number, so the
    // ID is parsed back into one.
    must("UPDATE change SET status = 'merged', merge_sha = $3 WHERE repo = $1 AND num = $2",
         {slug, static_cast<int64_t>(ref->Num), sha});
    return sha;
  }
  void service(const std::string& slug, const std::string& name) {
    must("INSERT INTO service (repo, name) VALUES ($1, $2)", {slug, name});
  }
  // Only records a deploy; nothing is shipped. The returned id is the number in /deploys/<id>. The
  // sha should be a real commit of the repo, such as one from tip(), commit() or merge(), if the
  // page is to show what the deploy carried.
  int64_t deploy(const std::string& slug, const std::string& svc, const std::string& sha,
                 const std::string& deployer = "ci") {
    return must(
               "INSERT INTO deploy (repo, service, sha, deployer, source_ref) "
               "VALUES ($1, $2, $3, $4, 'v1') RETURNING id",
               {slug, svc, sha, deployer})[0]
        .int64(0);
  }

  // Signs the account in without a login: the cookie is signed with the key sessions_ itself uses
  // and runs out in an hour. Origin is the site's own, as a browser sends it with a form post.
  accounts::testing::Headers as(int64_t account) {
    return {{"Cookie", "kelvane_session=" + accounts::signSession(sessions_->key(), account,
                                                                  std::chrono::system_clock::now() +
                                                                      std::chrono::hours(1))},
            {"Origin", "http://kelvane.test"}};
  }
  // Account 0 means signed out: the request then carries neither cookie nor Origin.
  template <class H>
  Answer get(H&& h, const std::string& target, int64_t account = 0) {
    return accounts::testing::call(
        std::forward<H>(h),
        {.target = target, .headers = account ? as(account) : accounts::testing::Headers{}});
  }
  // Calls the page without the login guard, as repo() and deployPage() do, so these need no
  // account.
  Answer home(const std::string& target = "/") {
    return get([this](http::Request& q, http::Response& r) { home_->homeHandler(q, r); }, target);
  }
  Answer repo(const std::string& target) {
    return get([this](http::Request& q, http::Response& r) { repoPage_->repoHandler(q, r); },
               target);
  }
  Answer deployPage(const std::string& target) {
    return get([this](http::Request& q, http::Response& r) { deployPage_->deployHandler(q, r); },
               target);
  }
  // Wrapped in requireLogin, so a request passes the session check before it reaches the page.
  // settings_ is looked up on each call, so a handler made before remakeSettings() still reaches
  // the new page.
  http::Handler settingsHandler() {
    return accounts::requireLogin(*sessions_, [this](http::Request& q, http::Response& r) {
      settings_->settingsHandler(q, r);
    });
  }
  Answer settingsGet(int64_t account, const std::string& target = "/settings") {
    return accounts::testing::call(settingsHandler(), {.target = target, .headers = as(account)});
  }
  // The form is sent as it stands, so the caller does any URL encoding.
  Answer settingsPost(int64_t account, const std::string& form) {
    return accounts::testing::call(
        settingsHandler(),
        {.method = "POST", .target = "/settings", .headers = as(account), .body = form});
  }

  // Read by remakeSettings() alone.
  bool backupOn_ = false;
  // Declared in the order SetUp builds them, so that destruction, which runs in reverse, drops the
  // pages before what they were built from. Keep a new member below the ones it uses.
  std::unique_ptr<render::Views> views_;
  std::unique_ptr<repos::Hosting> hosting_;
  std::unique_ptr<changes::ChangeStore> changes_;
  std::unique_ptr<accounts::Sessions> sessions_;
  std::unique_ptr<backups::ObjectStorage> storage_;
  std::unique_ptr<backups::Rehearsals> rehearsals_;
  std::unique_ptr<HomePage> home_;
  std::unique_ptr<RepoPage> repoPage_;
  std::unique_ptr<DeployPage> deployPage_;
  std::unique_ptr<SettingsPage> settings_;
};

// How many times needle occurs in hay.
inline int occurrences(std::string_view hay, std::string_view needle) {
  int n = 0;
  // The search resumes one character on, so overlapping matches count: "aa" occurs twice in "aaa".
  // An empty needle matches at each position and at the end, 4 times in "abc".
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    n++;
  }
  return n;
}

}  // namespace kelvane::farmer::pages::testing
