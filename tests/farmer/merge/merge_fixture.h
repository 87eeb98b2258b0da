// Test support for merges: hosted repos with changes ready to merge (green, titled), accounts
// that author and comment, object storage on the test storage program keeping its objects in
// a directory, and GitHub mirrors on the local stand-in that can be made to refuse pushes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "changes_fixture.h"
#include "farmer/backups/bundles.h"
#include "farmer/backups/object_storage.h"
#include "farmer/changes/change_store.h"
#include "farmer/merge/merge.h"

namespace kelvane::farmer::testing {

// The host part of the farmer's URL that bundle keys name.
inline constexpr std::string_view kFarmerHost = "farmer.test:8443";

class MergeTest : public HostedRepoTest {
 protected:
  void SetUp() override {
    HostedRepoTest::SetUp();
    store_ = std::make_unique<changes::ChangeStore>(pool(), *git_);
    storageDir_ = tmp_ / "r2";
    tmpDir_ = tmp_ / "tmp";
    fs::create_directories(storageDir_);
    fs::create_directories(tmpDir_);
    if (const char* t = ::getenv("TMPDIR")) oldTmp_ = t;
    ::setenv("TMPDIR", tmpDir_.c_str(), 1);
    storage_ = std::make_unique<backups::ObjectStorage>(backups::StorageOptions{
        .program = KELVANE_TEST_R2,
        .settings = {"R2_ENDPOINT=" + storageDir_.string(), "R2_BUCKET=bucket",
                     "R2_ACCESS_KEY_ID=key-id", "R2_SECRET_ACCESS_KEY=secret"},
        .passed = backups::passedEnvironment()});
    bundles_ = std::make_unique<backups::Bundles>(*git_, *storage_, std::string(kFarmerHost));
    merger_ = std::make_unique<merge::Merger>(merge::Merger::Deps{.db = pool(),
                                                                  .registry = registry_,
                                                                  .git = *git_,
                                                                  .changes = *store_,
                                                                  .bundles = *bundles_});
  }
  void TearDown() override {
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
    HostedRepoTest::TearDown();
  }

  int64_t account(const std::string& name, const std::string& email) {
    return must(
               "INSERT INTO account (external_id, email, name, active) VALUES ($1, $2, $3, true) "
               "RETURNING id",
               {"test:" + name + email, email, name})[0]
        .int64(0);
  }
  void comment(const core::Change& c, int64_t author, const std::string& body = "looks good") {
    must("INSERT INTO comment (repo, num, author_id, body) VALUES ($1, $2, $3, $4)",
         {c.Repo, c.Num, author, body});
  }

  // A registered repo that backs up to its GitHub mirror, which starts with the base branch.
  void addMirroredRepo(const std::string& slug) {
    mirror_ = githubRepo("acme", slug, {});
    must("INSERT INTO repo (owner, name, slug, backup) VALUES ('acme', $1, $1, 'github')", {slug});
    repos::RepoConfig cfg{slug, "acme", slug, "main", "form", "github"};
    auto s = bare_->createBareRepo(ctx_, cfg);
    ASSERT_TRUE(s) << s.error().message();
    reload();
    commit(slug, "main", "begin\n", {{"README", "hello\n"}});
    git(repoDir(slug), {"push", "-q", "mirror", "main"});
  }
  // While on, the mirror refuses every push.
  void mirrorRefuses(bool on) {
    fs::path hook = mirror_ / "hooks" / "pre-receive";
    if (!on) {
      fs::remove(hook);
      return;
    }
    repos::testing::writeFile(hook, "#!/bin/sh\necho the mirror is read-only >&2\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
  }
  std::string mirrorTip() { return git(mirror_, {"rev-parse", "refs/heads/main"}); }

  // While on, the storage program fails with text.
  void storageFails(bool on, const std::string& text = "r2: the bucket is unreachable\n") {
    if (on) {
      repos::testing::writeFile(storageDir_ / "fail", text);
    } else {
      fs::remove(storageDir_ / "fail");
    }
  }
  // The storage program's calls, one line each.
  std::string storageCalls() { return repos::testing::readFile(storageDir_ / "calls"); }
  fs::path object(std::string_view key) { return storageDir_ / "bucket" / std::string(key); }

  // An open change by author, created from the base branch, with one commit per edit list
  // (each by its author, default the committer), titled, its head recorded and green.
  core::Change openChange(const std::string& slug, std::optional<int64_t> author,
                          const std::vector<std::vector<FileEdit>>& commits,
                          const std::string& title = "Add the thing", const std::string& body = "",
                          const std::vector<std::string>& authors = {}) {
    auto c = store_->createChange(ctx_, slug, author);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    std::string head;
    for (size_t i = 0; i < commits.size(); ++i) {
      head = commit(slug, c->Branch, "step " + std::to_string(i) + "\n", commits[i], "",
                    i < authors.size() ? authors[i] : "");
    }
    if (!head.empty()) {
      auto moved = store_->setChangeHead(ctx_, slug, c->Branch, head);
      EXPECT_TRUE(moved) << moved.error().message();
      run("upsert_check_expectation", {slug, head, int64_t{0}});
    }
    auto edited = store_->updateChange(ctx_, slug, c->Num, {.Title = title, .Body = body});
    EXPECT_TRUE(edited && *edited);
    return edited && *edited ? **edited : core::Change{};
  }
  core::Change reread(const core::Change& c) {
    auto r = store_->findChange(ctx_, c.Repo, c.Num);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : core::Change{};
  }

  // Every ref of the bare repository with its commit, the change rows, the audit trail, the
  // storage calls and the temporary files: what a refusal must leave as it was.
  std::string everything(const std::string& slug) {
    std::string s = git(repoDir(slug), {"for-each-ref", "--format=%(refname) %(objectname)"});
    for (const auto& r : must("SELECT num, status, head, merge_sha FROM change ORDER BY num")) {
      s += "\n" + r.text(0) + " " + r.text(1) + " " + r.text(2) + " " + r.text(3);
    }
    s += "\naudit " + std::to_string(count("SELECT 1 FROM audit_event"));
    s += "\nstorage " + storageCalls();
    for (const auto& t : temporaries()) s += "\ntmp " + t;
    return s;
  }

  // What the temporary directory holds: the farmer's private directory stays once made, and
  // what is in it counts.
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    const std::string priv = "kelvane-" + std::to_string(::geteuid());
    for (const auto& e : fs::recursive_directory_iterator(tmpDir_)) {
      if (e.path().parent_path() == tmpDir_ && e.path().filename() == priv) continue;
      out.push_back(e.path().string());
    }
    return out;
  }
  bool noTemporaries() { return temporaries().empty(); }

  Result<core::Change> merge(const core::Change& c, std::optional<accounts::Account> by = {}) {
    return merger_->mergeChange(ctx_, c, by);
  }

  std::unique_ptr<changes::ChangeStore> store_;
  std::unique_ptr<backups::ObjectStorage> storage_;
  std::unique_ptr<backups::Bundles> bundles_;
  std::unique_ptr<merge::Merger> merger_;
  fs::path storageDir_, tmpDir_, mirror_;
  std::string oldTmp_;
};

}  // namespace kelvane::farmer::testing
