// The merge bundle when git cannot make it: the error says the base did not move, and neither
// the bundle ref nor the temporary file stays behind.
#include "farmer/backups/bundles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
  EXPECT_TRUE(fs::is_empty(tmpDir_));
  EXPECT_FALSE(fs::exists(objects / "calls"));  // nothing reached storage

  // The same with a good base goes through.
  s = bundles.uploadMergeBundle(ctx_, "web", rev("main"), rev("main~1"), "refs/heads/main");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::exists(objects / "b" / mergeBundleKey("farmer.test", "web", rev("main"))));
  EXPECT_TRUE(fs::is_empty(tmpDir_));
}

}  // namespace
}  // namespace kelvane::farmer::backups
