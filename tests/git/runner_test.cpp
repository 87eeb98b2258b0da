/*
 * Checks how git is run and how its answers are reported: splitting NUL-separated output, refusing
 * revisions that start with a dash, and running git in a given directory. The first two are plain
 * string checks and need no repository. The gitDir tests use the fixture's bare repository under
 * the suite name GitDir. Each call returns an Output with the text and a status side by side, so
 * the text can be compared even after a failure, and exitCodeOf reads the exit code back from the
 * error.
 */
#include "git/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/subprocess.h"
#include "repo_fixture.h"

namespace kelvane::git {
namespace {

using testing::RepoFixture;
namespace fs = std::filesystem;

TEST(SplitNul, Cases) {
  using namespace std::string_literals;
  // Empty pieces are dropped, so two zero bytes in a row count as one break and a trailing one
  // adds nothing. The s suffix keeps the zero bytes; a plain literal would end at the first.
  struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\0\0b"s, {"a", "b"}},
      {"a\0b\0"s, {"a", "b"}},
      {"\0\0"s, {}},
      {"\0only last"s, {"only last"}},
      {"with space\0and\nnewline\0"s, {"with space", "and\nnewline"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitNul(c.in), c.want) << quote(c.in);
  }
}

// A dash matters just at the front: a-b and a range are accepted.
TEST(CheckRef, RefusesWhatGitWouldTakeForAnOption) {
  struct {
    std::string ref;
    std::string wantErr;  // empty: accepted
  } cases[] = {
      {"main", ""},
      {"refs/heads/main..abc123", ""},
      {"a-b", ""},
      {"-x", "revision \"-x\" must not start with '-'"},
      {"--output=/tmp/owned", "revision \"--output=/tmp/owned\" must not start with '-'"},
  };
  for (const auto& c : cases) {
    Status s = checkRef(c.ref);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(s.has_value()) << c.ref;
    } else {
      ASSERT_FALSE(s.has_value()) << c.ref;
      EXPECT_EQ(s.error().message(), c.wantErr);
    }
  }
}

using GitDir = RepoFixture;

TEST_F(GitDir, RunsInTheDirectoryAndReportsFailuresWithGitsWords) {
  struct {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string wantText;
    bool textIsPrefix;
    std::string wantErr;  // empty: success
    std::optional<int> wantExit;
  } cases[] = {
      {"output unchanged", {}, {"rev-parse", "refs/heads/main"}, sha("c3") + "\n", false, "", {}},
      {"arguments with spaces and line breaks stay whole",
       {},
       {"log", "-1", "--format=%s|x y\nz", "refs/heads/main"},
       "main moves on|x y\nz\n",
       false,
       "",
       {}},
      {"extra environment reaches git",
       {"GIT_COMMITTER_NAME=Env Name", "GIT_COMMITTER_EMAIL=env@example.com"},
       {"var", "GIT_COMMITTER_IDENT"},
       "Env Name <env@example.com> ",
       true,
       "",
       {}},
      {"exit status and standard error",
       {},
       {"rev-parse", "--verify", "x"},
       "",
       false,
       "git rev-parse --verify x: exit status 128: fatal: Needed a single revision",
       128},
      {"output kept on failure",
       {},
       {"show-ref", "--verify", "refs/heads/main", "refs/heads/nosuch"},
       sha("c3") + " refs/heads/main\n",
       false,
       "git show-ref --verify refs/heads/main refs/heads/nosuch: exit status 128: fatal: "
       "'refs/heads/nosuch' - not a valid ref",
       128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = gitDir(Context::background(), bare().string(), c.env, c.args);
    // git var appends the current time to the identity, so that row can fix just the start of the
    // text.
    if (c.textIsPrefix) {
      EXPECT_TRUE(out.text.starts_with(c.wantText)) << out.text;
    } else {
      // Text is compared before the status, since show-ref prints the line for main before it
      // fails on nosuch.
      EXPECT_EQ(out.text, c.wantText);
    }
    if (c.wantErr.empty()) {
      EXPECT_TRUE(out.ok()) << out.status.error().message();
      continue;
    }
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status.error().message(), c.wantErr);
    EXPECT_EQ(exitCodeOf(out.status.error()), c.wantExit);
    // Still readable after callers wrap it.
    EXPECT_EQ(exitCodeOf(wrap("reading", out.status.error())), c.wantExit);
  }
}

TEST_F(GitDir, EndedContextRunsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before the call, so there is no standard error and the message ends right after the
  // colon and space.
  cancel();
  Output out = gitDir(ctx, bare().string(), {}, {"rev-parse", "HEAD"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status.error().message(), "git rev-parse HEAD: context canceled: ");
}

// The failure comes from git's own attempt to enter the directory, hence exit status 128 and git's
// words in the message.
TEST_F(GitDir, MissingDirectory) {
  Output out = gitDir(Context::background(), (root_ / "nosuch.git").string(), {}, {"log"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status.error().message(), "git log: exit status 128: fatal: cannot change to '" +
                                              (root_ / "nosuch.git").string() +
                                              "': No such file or directory");
}

// Pushes arrive through the front web server, so the farmer's git runs in repositories that
// another user owns.
TEST_F(GitDir, WorksInARepositoryOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the repository to another user";
  // A copy takes the new owner, so the repository shared by the suite keeps its own; teardown
  // removes both with root_.
  fs::path theirs = root_ / "theirs.git";
  fs::copy(bare(), theirs, fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(theirs)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  // The iterator yields what lies below the top directory but not the directory itself, which
  // git's ownership check also looks at.
  ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
  // Plain git refuses the repository, so what follows shows the runner's setting at work.
  ProcessResult plain =
      runProcess(Context::background(),
                 {.argv = {"git", "-C", theirs.string(), "rev-parse", "refs/heads/main"}});
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.err.find("dubious ownership"), std::string::npos) << plain.err;

  Output out = gitDir(Context::background(), theirs.string(), {}, {"rev-parse", "refs/heads/main"});
  ASSERT_TRUE(out.ok()) << out.status.error().message();
  EXPECT_EQ(out.text, sha("c3") + "\n");
}

}  // namespace
}  // namespace kelvane::git
