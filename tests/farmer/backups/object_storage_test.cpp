// Object storage through the test storage program: the three verbs, a failure's combined
// output, and what the program may see of the farmer's environment.
#include "farmer/backups/object_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "repos_fixture.h"

namespace kelvane::farmer::backups {
namespace {

namespace fs = std::filesystem;
using repos::testing::readFile;
using repos::testing::writeFile;

// The endpoint is a plain directory here. Besides the objects it holds the files through which a
// test steers or watches the program: "fail" makes it fail, and "env" receives the environment it
// saw.
class ObjectStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = repos::testing::makeTempDir("r2"); }
  void TearDown() override { fs::remove_all(dir_); }
  ObjectStorage storage() {
    return ObjectStorage({.program = KELVANE_TEST_R2,
                          .settings = {"R2_ENDPOINT=" + dir_.string(), "R2_BUCKET=b",
                                       "R2_ACCESS_KEY_ID=id", "R2_SECRET_ACCESS_KEY=secret"},
                          .passed = passedEnvironment()});
  }
  Context ctx_ = Context::background();
  fs::path dir_;
};

TEST_F(ObjectStorageTest, PutGetList) {
  ObjectStorage s = storage();
  EXPECT_TRUE(s.configured());
  writeFile(dir_ / "one", "first\n");
  writeFile(dir_ / "two", "second!\n");
  // One key lies under full/, so the listing of merge/ below also shows that the prefix is
  // applied.
  for (auto [file, key] : {std::pair{"one", "merge/h/web-1.bundle"},
                           {"two", "full/h/web.bundle"},
                           {"two", "merge/h/web-2.bundle"}}) {
    StorageRun r = s.put(ctx_, (dir_ / file).string(), key);
    ASSERT_TRUE(r.status) << r.output;
  }
  StorageRun got = s.get(ctx_, "merge/h/web-2.bundle", (dir_ / "back").string());
  ASSERT_TRUE(got.status) << got.output;
  EXPECT_EQ(readFile(dir_ / "back"), "second!\n");

  StorageRun ls = s.ls(ctx_, "merge/");
  ASSERT_TRUE(ls.status) << ls.output;
  // The sizes are those of the files put: "first\n" has 6 bytes and "second!\n" has 8. The time
  // may be any in UTC, and the last line break is optional.
  EXPECT_THAT(ls.output, ::testing::MatchesRegex("6 [0-9-]+T[0-9:]+Z merge/h/web-1\\.bundle\n"
                                                 "8 [0-9-]+T[0-9:]+Z merge/h/web-2\\.bundle\n?"));
}

// The program's own message comes first and the text of the "fail" file after it. The final line
// break is dropped from the output, while the status carries the exit code alone.
TEST_F(ObjectStorageTest, FailureKeepsTheProgramsOutputInOrder) {
  writeFile(dir_ / "fail", "r2: the bucket is unreachable\n");
  StorageRun r = storage().put(ctx_, "/dev/null", "k");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 1");
  EXPECT_EQ(r.output, "r2: put refused\nr2: the bucket is unreachable");
}

// The program gets the storage settings and PATH, HOME and TMPDIR, nothing else.
TEST_F(ObjectStorageTest, ProgramSeesOnlyItsSettings) {
  ::setenv("KELVANE_FARMER_SECRET", "hunter2", 1);
  StorageRun r = storage().ls(ctx_, "");
  ::unsetenv("KELVANE_FARMER_SECRET");
  ASSERT_TRUE(r.status) << r.output;
  // Read after the run, since the program writes this file when it is called. The planted variable
  // must be missing from it, while the storage settings and PATH must be there.
  std::string env = readFile(dir_ / "env");
  EXPECT_EQ(env.find("hunter2"), std::string::npos) << env;
  EXPECT_NE(env.find("R2_SECRET_ACCESS_KEY=secret\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
}

// Naming a program is not enough; without settings the storage does not count as configured.
TEST(ObjectStorage, NotConfigured) {
  EXPECT_FALSE(ObjectStorage({.program = KELVANE_TEST_R2}).configured());
}

}  // namespace
}  // namespace kelvane::farmer::backups
