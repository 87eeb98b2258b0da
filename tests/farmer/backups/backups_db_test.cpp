// Full bundles and restore rehearsals against a real S3-compatible server through the shipped
// storage program: the keys, the outcome rows, the failures they record, and that no
// temporary file or directory stays behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "backups/s3_server.h"
#include "changes_fixture.h"
#include "farmer/backups/bundles.h"
#include "farmer/backups/full_bundles.h"
#include "farmer/backups/rehearsals.h"

namespace kelvane::farmer::backups {
namespace {

namespace fs = std::filesystem;
using repos::testing::readFile;
using repos::testing::writeFile;

constexpr std::string_view kHost = "farmer.test:8443";

// The fields stand in the order of the columns that rows() selects, since it fills them by
// position.
struct RehearsalRow {
  std::string repo, key;
  int64_t bytes;
  bool ok;
  std::string detail;
};

// Gives each test hosted repos, a running S3 server and the two services under test, which share
// one storage. TMPDIR points into the test's own directory, so leftovers() sees just what the test
// made there.
class BackupsTest : public farmer::testing::HostedRepoTest {
 protected:
  void SetUp() override {
    HostedRepoTest::SetUp();
    tmpDir_ = tmp_ / "tmp";
    fs::create_directories(tmpDir_);
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* t = ::getenv("TMPDIR")) oldTmp_ = t;
    ::setenv("TMPDIR", tmpDir_.c_str(), 1);
    // The order matters: the storage is made from the server, and both services are given the
    // storage.
    s3_ = std::make_unique<testing::S3Server>(tmp_ / "s3");
    ASSERT_TRUE(s3_->start());
    storage_ = std::make_unique<ObjectStorage>(s3_->storage());
    full_ = std::make_unique<FullBundles>(*git_, *storage_, registry_,
                                          FullBundles::Options{.host = std::string(kHost)});
    rehearsals_ = rehearsalsWith(*storage_);
  }
  // An empty oldTmp_ stands for a TMPDIR that was not set, so the variable is removed instead of
  // being set to an empty path.
  void TearDown() override {
    s3_.reset();
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
  }

  // Lets a test swap in another storage or a shorter limit. The storage is passed by reference, so
  // it should outlive the result.
  std::unique_ptr<Rehearsals> rehearsalsWith(
      const ObjectStorage& storage, std::chrono::nanoseconds limit = std::chrono::minutes(10)) {
    return std::make_unique<Rehearsals>(
        pool(), *git_, storage, registry_,
        Rehearsals::Options{.host = std::string(kHost), .repoLimit = limit});
  }

  void backupToGithub(const std::string& slug) {
    must("UPDATE repo SET backup = 'github' WHERE slug = $1", {slug});
    reload();
  }

  // The bucket's listing of prefix, as the storage program prints it.
  std::string listing(const std::string& prefix) {
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. After a failed listing the program's output is still returned.
    StorageRun r = storage_->ls(ctx_, prefix);
    EXPECT_TRUE(r.status) << r.output;
    return r.output;
  }
  // Splits the listing at white space into size, time and key, and keeps the key. A key with a
  // space in it would shift all that follow; an empty listing gives an empty vector.
  std::vector<std::string> keys(const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(listing(prefix));
    std::string size, time, key;
    while (in >> size >> time >> key) out.push_back(key);
    return out;
  }
  // The raw output is what fullBundleKey takes, so an expected key follows the refs as they are at
  // the time of the call. Call this before changing the repo to get the key of an older bundle.
  std::string showRef(const std::string& slug) {
    return runProcess(ctx_, {.argv = {"git", "-C", repoDir(slug).string(), "show-ref"}}).out;
  }
  // A failed ASSERT here leaves this helper only: the test is marked as failed but goes on.
  void upload(const std::string& slug) {
    auto st = full_->uploadFullBundle(ctx_, slug);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Stores text under key, as a damaged or foreign object would be.
  void putObject(const std::string& key, const std::string& text) {
    // Each call overwrites the same scratch file, which lies outside the directory that
    // leftovers() looks at.
    writeFile(tmp_ / "object", text);
    StorageRun r = storage_->put(ctx_, (tmp_ / "object").string(), key);
    ASSERT_TRUE(r.status) << r.output;
  }

  // Sorted by id, so got[0] in the tests is the first rehearsal recorded.
  std::vector<RehearsalRow> rows() {
    std::vector<RehearsalRow> out;
    for (const db::Row& r : must("SELECT repo, key, bytes, ok, detail FROM backup_rehearsal "
                                 "ORDER BY id")) {
      out.push_back({r.text(0), r.text(1), r.int64(2), r.boolean(3), r.text(4)});
    }
    return out;
  }

  // What the temporary directory holds, the farmer's private directory (which stays once made)
  // looked into; nothing once a bundle or rehearsal is done.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    const std::string priv = "kelvane-" + std::to_string(::geteuid());
    for (const auto& e : fs::recursive_directory_iterator(tmpDir_)) {
      // Skips the entry of the private directory itself, and only directly under tmpDir_. The
      // iterator still goes down into it, so a file left inside is reported.
      if (e.path().parent_path() == tmpDir_ && e.path().filename() == priv) continue;
      out.push_back(e.path().filename());
    }
    return out;
  }

  fs::path tmpDir_;
  std::string oldTmp_;
  std::unique_ptr<testing::S3Server> s3_;
  std::unique_ptr<ObjectStorage> storage_;
  std::unique_ptr<FullBundles> full_;
  std::unique_ptr<Rehearsals> rehearsals_;
};

// The second upload finds the refs unchanged and arrives at the same key, so there is still one
// object. After a commit the refs differ, and a second bundle joins the first without replacing
// it.
TEST_F(BackupsTest, FullBundleKeyNamesTheRefsItHolds) {
  addRepo("web");
  upload("web");
  upload("web");
  const std::string first = fullBundleKey(kHost, "web", showRef("web"));
  EXPECT_EQ(keys("full/"), std::vector<std::string>{first});

  commit("web", "main", "more\n", {{"README", "more\n"}});
  upload("web");
  auto after = keys("full/");
  ASSERT_EQ(after.size(), 2u);
  // Either bundle may be listed first, so both places are tried.
  EXPECT_TRUE(after[0] == first || after[1] == first);
  EXPECT_TRUE(after[0] == fullBundleKey(kHost, "web", showRef("web")) ||
              after[1] == fullBundleKey(kHost, "web", showRef("web")));
  EXPECT_EQ(keys("r2-incoming/"), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Three repos take three paths: web is bundled, docs is left to GitHub and is neither bundled nor
// logged, and empty fails while its refs are listed. That failure is logged and does not keep web
// from its bundle.
TEST_F(BackupsTest, DailyRunBundlesEveryObjectStorageRepoAndLogsFailures) {
  addRepo("docs");
  backupToGithub("docs");
  addRepo("empty", false);
  addRepo("web");
  farmer::testing::CapturedLog log;
  full_->fullBundles(ctx_);
  EXPECT_EQ(keys("full/"), std::vector<std::string>{fullBundleKey(kHost, "web", showRef("web"))});
  EXPECT_NE(log.text().find("error=\"uploadFullBundle empty: listing empty refs: "),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("docs"), std::string::npos) << log.text();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// At start the rehearsal loop waits for the full bundles made at start: a fresh install's first
// rehearsal restores them instead of recording that there are none.
TEST_F(BackupsTest, FirstRehearsalAtStartRestoresTheBundlesMadeAtStart) {
  addRepo("web");
  addRepo("docs");
  // With a context that is already cancelled and no run done yet, the wait must return false
  // instead of blocking.
  auto [stopped, stop] = withCancel(ctx_);
  stop.cancel();
  EXPECT_FALSE(full_->waitFirstRun(stopped));

  auto [running, end] = withCancel(ctx_);
  // Started before the bundling thread, so the rehearsal has to wait for bundles that do not exist
  // yet.
  std::thread rehearsing([&, running = running] {
    if (full_->waitFirstRun(running)) rehearsals_->rehearsalLoop(running, std::chrono::hours(1));
  });
  std::thread bundling(
      [&, running = running] { full_->backupLoop(running, std::chrono::hours(24)); });
  // Polls for both rows for up to 600 times 100 ms, about a minute, so a hang becomes a failed
  // size check below.
  for (int i = 0; i < 600 && rows().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The loops have intervals of hours, so cancelling is what ends them. Both threads are joined
  // before the first ASSERT: returning from the test with a joinable std::thread would terminate
  // the process.
  end.cancel();
  rehearsing.join();
  bundling.join();
  // The first run is over, so the wait now succeeds with a context that nobody cancelled.
  EXPECT_TRUE(full_->waitFirstRun(ctx_));
  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  for (const RehearsalRow& row : got) {
    EXPECT_TRUE(row.ok) << row.repo << ": " << row.detail;
    EXPECT_EQ(row.detail, kRestoredSame) << row.repo;
    EXPECT_EQ(row.key, fullBundleKey(kHost, row.repo, showRef(row.repo)));
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Refs that moved after the upload do not make a rehearsal fail: ok stays true and only the detail
// tells the difference. Here main moved, new was added and old was deleted, which makes 3; stay is
// the same on both sides and is not counted.
TEST_F(BackupsTest, RehearsalComparesTheRestoredRefsWithTheLiveOnes) {
  addRepo("web");
  commit("web", "old", "old\n", {{"OLD", "x\n"}});
  commit("web", "stay", "stay\n", {{"STAY", "x\n"}});
  upload("web");
  const std::string key = keys("full/")[0];

  rehearsals_->rehearseRepo(ctx_, "web");
  // One branch moved, one added, one deleted.
  commit("web", "main", "moved\n", {{"README", "moved\n"}});
  commit("web", "new", "new\n", {{"NEW", "x\n"}});
  // Deletes the branch in the bare repo directly, without a push.
  git(repoDir("web"), {"update-ref", "-d", "refs/heads/old"});
  rehearsals_->rehearseRepo(ctx_, "web");

  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  // The bucket holds a single full bundle, so the first number of the listing is its size.
  std::istringstream in(listing("full/"));
  int64_t size = 0;
  in >> size;
  for (const auto& r : got) {
    EXPECT_EQ(r.repo, "web");
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(r.bytes, size);
    EXPECT_TRUE(r.ok) << r.detail;
  }
  EXPECT_EQ(got[0].detail, "restored; show-ref matches the bare repo");
  EXPECT_EQ(got[1].detail, "restored; the bare repo moved since this bundle: 3 refs differ");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(BackupsTest, RehearsalNeverRestoresAnotherReposBundle) {
  addRepo("web");
  addRepo("web-api");
  commit("web-api", "main", "api\n", {{"API", "x\n"}});
  upload("web-api");
  // "full/<host>/web-" also lists web-api's bundles: none of them is web's.
  rehearsals_->rehearseRepo(ctx_, "web");
  upload("web");
  rehearsals_->rehearseRepo(ctx_, "web");

  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  // When no bundle is found a row is still written, with an empty key and 0 bytes, so the gap
  // shows up as a failed rehearsal.
  EXPECT_EQ(got[0].key, "");
  EXPECT_EQ(got[0].bytes, 0);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].detail, "no full bundle of web in the bucket");
  EXPECT_EQ(got[1].key, fullBundleKey(kHost, "web", showRef("web")));
  EXPECT_TRUE(got[1].ok);
  EXPECT_EQ(got[1].detail, "restored; show-ref matches the bare repo");
}

// rehearse() goes through docs as well, although its backup is set to GitHub, and records that it
// has no bundle. One repo's failure does not stop the next.
TEST_F(BackupsTest, RehearsalRecordsWhatWentWrong) {
  addRepo("docs");
  backupToGithub("docs");
  addRepo("web");
  upload("web");
  const std::string key = keys("full/")[0];
  // Overwrites the object under web's real key, so the choice of bundle succeeds and the clone is
  // what fails.
  putObject(key, "not a bundle\nat all\n");
  rehearsals_->rehearse(ctx_);

  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].repo, "docs");
  EXPECT_EQ(got[0].key, "");
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].detail, "no full bundle of docs in the bucket");
  EXPECT_EQ(got[1].repo, "web");
  EXPECT_EQ(got[1].key, key);
  EXPECT_FALSE(got[1].ok);
  EXPECT_TRUE(got[1].detail.starts_with("cloning " + key + ": exit status ")) << got[1].detail;
  EXPECT_NE(got[1].detail.find("bundle"), std::string::npos) << got[1].detail;
  // Git's output must be folded into one line before it is stored as the detail.
  EXPECT_EQ(got[1].detail.find('\n'), std::string::npos) << got[1].detail;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(BackupsTest, RehearsalCutShortByItsLimitIsRecordedAndCleanedUp) {
  addRepo("web");
  // Nothing is uploaded here; the key is computed so that the script below can list it as web's
  // bundle.
  const std::string key = fullBundleKey(kHost, "web", showRef("web"));
  // A storage program that lists the bundle at once and never finishes fetching it.
  const fs::path slow = tmp_ / "slow-r2";
  // The script picks its answer by the verb in $1. Its listing claims 123 bytes, which is the size
  // the row must show although nothing was ever fetched. The 600 s sleep is far beyond the limit
  // of 2 s, so the limit has to cut it.
  writeFile(slow, fmt::format("#!/bin/sh\ncase \"$1\" in\nls) echo '123 2026-01-01T00:00:00Z "
                              "{}' ;;\nget) sleep 600 ;;\nesac\n",
                              key));
  ::chmod(slow.c_str(), 0755);
  ObjectStorage slowStorage = s3_->storage(slow.string());
  auto limited = rehearsalsWith(slowStorage, std::chrono::seconds(2));
  limited->rehearseRepo(ctx_, "web");

  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, key);
  EXPECT_EQ(got[0].bytes, 123);
  EXPECT_FALSE(got[0].ok);
  EXPECT_TRUE(got[0].detail.starts_with("fetching " + key + ": ")) << got[0].detail;
  EXPECT_TRUE(got[0].detail.ends_with("(the rehearsal ran out of its 2s)")) << got[0].detail;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The same outage is tried with a merge bundle and a full bundle. Only the merge error ends with
// the promise about the base ref, as a full bundle moves no ref.
TEST_F(BackupsTest, StorageOutageFailsTheMergeBundleUntilTheServerIsBack) {
  addRepo("web");
  const std::string base = tip("web", "main");
  const std::string next = commit("web", "side", "next\n", {{"README", "next\n"}});
  Bundles bundles(*git_, *storage_, std::string(kHost));

  s3_->stop();
  auto st = bundles.uploadMergeBundle(ctx_, "web", next, base, "refs/heads/main");
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("uploading the merge bundle to R2: exit status 1: r2: "))
      << st.error().message();
  EXPECT_NE(st.error().message().find("Connection refused"), std::string::npos)
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(
      "; refs/heads/main did not move, and the merge is safe to run again"));
  auto full = full_->uploadFullBundle(ctx_, "web");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().message().starts_with(
      "uploading the full bundle of web to R2: exit status 1: r2: "))
      << full.error().message();
  // The temporary ref that holds the merge for bundling must be gone after the failure, too.
  EXPECT_FALSE(gitOk(repoDir("web"), {"rev-parse", "-q", "--verify", "refs/kelvane/merge-bundle"}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // The same Bundles and storage objects are used again, so a failed upload must leave nothing in
  // them that blocks the retry.
  ASSERT_TRUE(s3_->start());
  st = bundles.uploadMergeBundle(ctx_, "web", next, base, "refs/heads/main");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(keys("merge/"), std::vector<std::string>{mergeBundleKey(kHost, "web", next)});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// With no rows a rehearsal is due, and with the latest one 8 days old it is due again. The row of
// 6 days ago then ends that, although it failed and belongs to another repo: the newest row of all
// decides.
TEST_F(BackupsTest, RehearsalIsDueAWeekAfterTheLatestOne) {
  EXPECT_TRUE(rehearsals_->rehearsalDue(ctx_));
  must(
      "INSERT INTO backup_rehearsal (repo, ok, ran_at) VALUES ('web', true, now() - "
      "interval '8 days')");
  EXPECT_TRUE(rehearsals_->rehearsalDue(ctx_));
  must(
      "INSERT INTO backup_rehearsal (repo, ok, ran_at) VALUES ('docs', false, now() - "
      "interval '6 days')");
  EXPECT_FALSE(rehearsals_->rehearsalDue(ctx_));
}

// Of web's two rows only the one with the later ran_at is returned. now() is the same throughout
// one statement, so docs and the newer web row tie in time; docs is expected first, in order of
// name.
TEST_F(BackupsTest, SettingsRowsAreTheNewestRehearsalOfEachRepo) {
  must(
      "INSERT INTO backup_rehearsal (repo, key, bytes, ok, detail, ran_at) VALUES "
      "('web', 'k1', 10, false, 'older', now() - interval '1 day'), "
      "('web', 'k2', 20, true, 'newer', now()), "
      "('docs', '', 0, false, 'no full bundle of docs in the bucket', now())");
  auto got = rehearsals_->backupRows(ctx_);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Repo, "docs");
  EXPECT_EQ((*got)[0].Result, "failed");
  EXPECT_FALSE((*got)[0].OK);
  EXPECT_EQ((*got)[0].Detail, "no full bundle of docs in the bucket");
  EXPECT_EQ((*got)[1].Repo, "web");
  EXPECT_EQ((*got)[1].Result, "ok");
  EXPECT_TRUE((*got)[1].OK);
  EXPECT_EQ((*got)[1].Detail, "newer");
}

}  // namespace
}  // namespace kelvane::farmer::backups
