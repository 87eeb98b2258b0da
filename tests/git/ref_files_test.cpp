// Branch tips read from the ref files must agree with git for loose and packed refs, and leave
// to git (none) whatever they cannot read plainly: symbolic refs, missing ones, odd names.
#include "git/ref_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "base/text.h"

namespace kelvane::git {
namespace {

namespace fs = std::filesystem;

// Each test builds its own repository, because the tests pack refs and add new ones, which would
// change what a shared one holds.
class RefFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and root_ is set
    // from the result.
    std::string tmpl = (fs::temp_directory_path() / "kelvane-ref-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    bare_ = (root_ / "r.git").string();
    sh({"git", "init", "-q", "--bare", "-b", "main", bare_});
    // topic/one gets its own message and time on top of main, so the two tips have different
    // hashes and a mixed-up ref shows.
    sh({"git", "-C", bare_, "fast-import", "--quiet"},
       "commit refs/heads/main\ncommitter T <t@x> 1700000000 +0000\ndata 2\na\n"
       "commit refs/heads/topic/one\ncommitter T <t@x> 1700000001 +0000\ndata 2\nb\n"
       "from refs/heads/main\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string sh(const std::vector<std::string>& argv, std::string_view input = {}) {
    ProcessResult r =
        runProcess(Context::background(), {.argv = argv, .stdinData = std::string(input)});
    EXPECT_TRUE(r.ok()) << argv[0] << " " << argv[1] << ": " << r.err;
    return std::string(trimSpace(r.out));
  }
  std::string revParse(const std::string& ref) {
    return sh({"git", "-C", bare_, "rev-parse", ref});
  }

  fs::path root_;
  std::string bare_;
};

TEST_F(RefFiles, LooseThenPackedAgreeWithGit) {
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed);
    if (packed) sh({"git", "-C", bare_, "pack-refs", "--all", "--prune"});
    // Pruning deletes the loose files, so the second pass can be answered from packed-refs alone.
    EXPECT_EQ(fs::exists(fs::path(bare_) / "refs/heads/main"), !packed);
    for (std::string ref : {"refs/heads/main", "refs/heads/topic/one"}) {
      EXPECT_EQ(readRefFile(bare_, ref), revParse(ref)) << ref;
    }
  }
  // A loose ref written after packing wins over the packed one, as in git.
  sh({"git", "-C", bare_, "update-ref", "refs/heads/main", revParse("refs/heads/topic/one")});
  // packed-refs still holds main's old hash here, so reading it first would give the wrong tip.
  EXPECT_EQ(readRefFile(bare_, "refs/heads/main"), revParse("refs/heads/topic/one"));
}

TEST_F(RefFiles, LeftToGit) {
  sh({"git", "-C", bare_, "symbolic-ref", "refs/heads/alias", "refs/heads/main"});
  // HEAD, main and refs/heads/main~1 do resolve in git, and refs/../config leads to a real file;
  // the reader must still return none for them.
  for (std::string ref : {"refs/heads/alias", "refs/heads/missing", "refs/../config", "HEAD",
                          "main", "refs/heads/main.lock", "refs/heads/", "refs/heads/a b",
                          "refs/heads/main~1", "refs/heads//main", "refs/heads/.main"}) {
    EXPECT_EQ(readRefFile(bare_, ref), std::nullopt) << ref;
  }
  // An empty or absent repository directory also gives none rather than an error.
  EXPECT_EQ(readRefFile("", "refs/heads/main"), std::nullopt);
  EXPECT_EQ(readRefFile((root_ / "none.git").string(), "refs/heads/main"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::git
