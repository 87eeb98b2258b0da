// The merge bundle when git cannot make it or the store does not answer in time: the error says
// the base did not move, and neither the bundle ref nor the temporary file stays behind.
#include "farmer/backups/bundles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "farmer/backups/temp_files.h"
#include "repos_fixture.h"

namespace kelvane::farmer::backups {
namespace {

namespace fs = std::filesystem;
using repos::testing::run;

class BundlesTest : public repos::testing::GitHostingTest {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    run(root_, {"git", "init", "-q", "--bare", "web.git"});
    fs::path work = tmp_ / "work";
    run(tmp_, {"git", "init", "-q", work.string()});
    run(work, {"git", "commit", "-q", "--allow-empty", "-m", "one"});
    run(work, {"git", "commit", "-q", "--allow-empty", "-m", "two"});
    run(work, {"git", "push", "-q", (root_ / "web.git").string(), "HEAD:refs/heads/main"});
    tmpDir_ = tmp_ / "tmp";
    fs::create_directories(tmpDir_);
    if (const char* t = ::getenv("TMPDIR")) oldTmp_ = t;
    ::setenv("TMPDIR", tmpDir_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
  }
  std::string rev(const std::string& r) { return git(root_ / "web.git", {"rev-parse", r}); }
  // Nothing in the temporary directory but the private one, and nothing in that.
  bool noTemporaries() {
    auto priv = privateTempDir();
    if (!priv) return false;
    for (const auto& e : fs::directory_iterator(tmpDir_)) {
      if (e.path() != fs::path(*priv)) return false;
    }
    return fs::is_empty(*priv);
  }

  fs::path tmpDir_;
  std::string oldTmp_;
};

TEST_F(BundlesTest, GitFailureLeavesNothing) {
  git::Git g(root_.string());
  fs::path objects = tmp_ / "r2";
  ObjectStorage storage({.program = KELVANE_TEST_R2,
                         .settings = {"R2_ENDPOINT=" + objects.string(), "R2_BUCKET=b",
                                      "R2_ACCESS_KEY_ID=id", "R2_SECRET_ACCESS_KEY=s"},
                         .passed = passedEnvironment()});
  fs::create_directories(objects);
  Bundles bundles(g, storage, "farmer.test");
  // An old base git does not have: the bundle cannot be made.
  Status s = bundles.uploadMergeBundle(
      ctx_, "web", rev("main"), "0123456789abcdef0123456789abcdef01234567", "refs/heads/main");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("bundling the merge for backup: git bundle create ", 0), 0u)
      << s.error().message();
  EXPECT_TRUE(s.error().message().ends_with(
      "; refs/heads/main did not move, and the merge is safe to run again"))
      << s.error().message();
  EXPECT_FALSE(
      gitOk(root_ / "web.git", {"rev-parse", "-q", "--verify", std::string(kMergeBundleRef)}));
  EXPECT_TRUE(noTemporaries());
  EXPECT_FALSE(fs::exists(objects / "calls"));  // nothing reached storage

  // The same with a good base goes through.
  s = bundles.uploadMergeBundle(ctx_, "web", rev("main"), rev("main~1"), "refs/heads/main");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::exists(objects / "b" / mergeBundleKey("farmer.test", "web", rev("main"))));
  EXPECT_TRUE(noTemporaries());
}

// A store that does not answer holds the merge (and its lock) only as long as the limit: then
// the upload is cut, the error says so and that the merge can be run again, and the bundle is
// gone.
TEST_F(BundlesTest, StalledStoreIsCutAtTheLimit) {
  git::Git g(root_.string());
  fs::path objects = tmp_ / "r2";
  fs::create_directories(objects);
  repos::testing::writeFile(objects / "stall", "");
  ObjectStorage storage({.program = KELVANE_TEST_R2,
                         .settings = {"R2_ENDPOINT=" + objects.string(), "R2_BUCKET=b",
                                      "R2_ACCESS_KEY_ID=id", "R2_SECRET_ACCESS_KEY=s"},
                         .passed = passedEnvironment()});
  Bundles bundles(g, storage, "farmer.test", std::chrono::milliseconds(700));
  auto started = std::chrono::steady_clock::now();
  Status s = bundles.uploadMergeBundle(ctx_, "web", rev("main"), rev("main~1"), "refs/heads/main");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(s.error().message().starts_with(
      "uploading the merge bundle to R2: no answer within 700ms (KELVANE_BACKUP_TIMEOUT): "))
      << s.error().message();
  EXPECT_TRUE(s.error().message().ends_with(
      "; refs/heads/main did not move, and the merge is safe to run again"))
      << s.error().message();
  EXPECT_TRUE(noTemporaries());
  // The program was told when it would be killed.
  EXPECT_NE(repos::testing::readFile(objects / "env").find("R2_DEADLINE="), std::string::npos);
}

// Bundles go only where no other user can read them: the farmer's own directory, 0700, and
// files 0600. A directory of that name with wider modes is narrowed; one that is a link is
// refused.
TEST_F(BundlesTest, TemporariesArePrivate) {
  auto dir = privateTempDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(fs::path(*dir).parent_path(), tmpDir_);
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  {
    auto f = TempFile::create("kelvane-merge-", ".bundle");
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(fs::path(f->path()).parent_path(), fs::path(*dir));
    ASSERT_EQ(::stat(f->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_TRUE(noTemporaries());

  ::chmod(dir->c_str(), 0755);
  ASSERT_TRUE(privateTempDir());
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  fs::remove(*dir);
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", *dir);
  auto refused = TempFile::create("kelvane-merge-", ".bundle");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            *dir + " is not a directory of this user's own; remove it, or set TMPDIR elsewhere");
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
}

// What a killed farmer left is removed at the next start; what a running process is making is
// not, nor anything else.
TEST_F(BundlesTest, LeftoversOfAKilledFarmerAreRemoved) {
  auto dir = privateTempDir();
  ASSERT_TRUE(dir) << dir.error().message();
  // A process id that no process has: one past the largest the system gives.
  std::string max = repos::testing::readFile("/proc/sys/kernel/pid_max");
  const std::string dead = std::to_string(std::stoll(max) + 1);
  const std::string alive = std::to_string(::getppid());
  fs::path d(*dir);
  struct Case {
    fs::path path;
    bool dir, removed;
  } cases[] = {
      {d / ("kelvane-merge-" + dead + "-a1b2c3.bundle"), false, true},
      {d / ("kelvane-full-" + dead + "-a1b2c3.bundle"), false, true},
      {d / ("kelvane-rehearsal-" + dead + "-a1b2c3"), true, true},
      {d / ("kelvane-full-" + alive + "-a1b2c3.bundle"), false, false},
      {d / "notes.txt", false, false},
      {tmpDir_ / "kelvane-full-Xy12z9.bundle", false, true},  // before the private directory
      {tmpDir_ / "kelvane-full-other.txt", false, false},
  };
  for (const auto& c : cases) {
    if (c.dir) {
      fs::create_directories(c.path / "repo");
      repos::testing::writeFile(c.path / "repo" / "HEAD", "ref: refs/heads/main\n");
    } else {
      repos::testing::writeFile(c.path, "bundle\n");
    }
  }
  auto removed = removeLeftovers();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 4);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  }
}

}  // namespace
}  // namespace kelvane::farmer::backups
