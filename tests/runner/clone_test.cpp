/*
 * Runs setupJob against real git repositories in a scratch directory and checks which steps it
 * takes, what it logs and what state the clone ends in. A test commits to the bare repo, calls
 * setupJob with a hash and reads the step names out of the timing text: clone for a fresh
 * directory, fetch when the commit is absent, then clean and reset. Several tests call setupJob
 * more than once on one directory, since a later call has to cope with whatever the earlier one,
 * or a check in between, left there.
 */
#include "runner/clone.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "repo_fixture.h"
#include "runner/workspace.h"

namespace kelvane::runner {
namespace {

using namespace std::chrono_literals;
using testing::BareRepo;
using testing::Scratch;

class Clone : public ::testing::Test {
 protected:
  // Requests differ only in sha and share one repoDir, so repeated calls within a test meet the
  // same clone. The git variables keep the host's global configuration out and make a missing
  // credential fail instead of waiting at a prompt.
  SetupRequest request(const std::string& sha) {
    return {.cloneURL = repo.bare(),
            .repoDir = scratch.dir() + "/ws/src/web",
            .sha = sha,
            .env = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0"},
            .fetchRetry = 10ms};
  }
  // The steps named in a timing text, in order.
  static std::string steps(const std::string& timing) {
    std::string out;
    // Each space must be followed by a name and an equals sign; text before the first space is
    // skipped. In "x clone=1s clean=2s" the first space is at 1 and the sign at 7, so 7 - 1 - 1 =
    // 5 characters, "clone", are taken.
    for (size_t at = 0; (at = timing.find(' ', at)) != std::string::npos; ++at) {
      out += timing.substr(at + 1, timing.find('=', at) - at - 1) + " ";
    }
    return out;
  }

  Scratch scratch;
  // The repo is built inside scratch's directory, so scratch must be declared first: members are
  // built from top to bottom and destroyed in reverse.
  BareRepo repo{scratch.dir(), "web"};
};

TEST_F(Clone, ClonesThenFetchesOnlyWhatIsMissing) {
  std::string first = repo.commit({{"Checkfile", "test: true\n"}});
  std::string out;
  auto t = setupJob(Context::background(), request(first), out);
  ASSERT_TRUE(t) << t.error().message() << "\n" << out;
  // A fresh clone already brings the commit, so no fetch step follows it.
  EXPECT_EQ(steps(*t), "clone clean reset ");
  EXPECT_NE(out.find("git clone " + repo.bare() + " " + scratch.dir() + "/ws/src/web\n"),
            std::string::npos)
      << out;
  // The parents were made private.
  EXPECT_EQ(std::filesystem::status(scratch.dir() + "/ws/src").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // The commit is there: no fetch. Leftovers of the last check are cleaned.
  std::ofstream(scratch.dir() + "/ws/src/web/junk") << "x";
  out.clear();
  t = setupJob(Context::background(), request(first), out);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(steps(*t), "clean reset ");
  EXPECT_NE(out.find("cd " + scratch.dir() + "/ws/src/web\ngit clean -xdf\n"), std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(scratch.dir() + "/ws/src/web/junk"));

  // A new commit on another branch is fetched.
  std::string second = repo.commit({{"a.txt", "a"}}, "change-1");
  out.clear();
  t = setupJob(Context::background(), request(second), out);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(steps(*t), "fetch clean reset ");
  // The new commit must be checked out, not merely fetched.
  EXPECT_EQ(testing::git(scratch.dir() + "/ws/src/web", {"rev-parse", "HEAD"}), second);
}

TEST_F(Clone, ACommitTheFarmerDoesNotHave) {
  repo.commit({{"Checkfile", "test: true\n"}});
  std::string out;
  // Forty hex digits make a well-formed hash, so the failure is about the absent commit and not
  // about a malformed name.
  const std::string missing(40, 'e');
  auto t = setupJob(Context::background(), request(missing), out);
  ASSERT_FALSE(t);
  EXPECT_TRUE(is(t.error(), errMissingCommit));
  EXPECT_EQ(t.error().message(), "commit not in the farmer's git: " + missing);
}

TEST_F(Clone, AFailingFetchIsTriedTwice) {
  std::string first = repo.commit({{"Checkfile", "test: true\n"}});
  std::string out;
  ASSERT_TRUE(setupJob(Context::background(), request(first), out));
  // The clone stays in place while its source disappears, so the clone step is not needed and it
  // is the fetch that fails. That must not pass for an authentication failure.
  std::filesystem::remove_all(repo.bare());
  out.clear();
  auto t = setupJob(Context::background(), request(std::string(40, 'e')), out);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "exit status 128");
  EXPECT_FALSE(is(t.error(), errGitAuth));
  size_t fetches = 0;
  for (size_t at = 0; (at = out.find("git fetch\n", at)) != std::string::npos; ++at) fetches++;
  EXPECT_EQ(fetches, 2u) << out;
}

TEST_F(Clone, ADeadlineEndsTheSetUp) {
  std::string first = repo.commit({{"Checkfile", "test: true\n"}});
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before setupJob starts, so the outcome does not hang on how fast git runs.
  cancel();
  std::string out;
  auto t = setupJob(ctx, request(first), out);
  ASSERT_FALSE(t);
  EXPECT_TRUE(is(t.error(), errCanceled)) << t.error().message();
}

// A check (run without the sandbox) can write the clone's configuration and hooks; the next
// set-up runs none of it, and the clone's configuration is a fresh clone's again.
TEST_F(Clone, HooksAndCommandsAChecksPlantedNeverRun) {
  std::string first = repo.commit({{"Checkfile", "test: true\n"}});
  Options o;
  o.gitURL = scratch.dir();
  SetupRequest req = request(first);
  req.gitArgs = gitConfigArgs(o);
  std::string out;
  ASSERT_TRUE(setupJob(Context::background(), req, out)) << out;

  const std::string seen = scratch.dir() + "/seen";
  const std::string hook = scratch.dir() + "/hook";
  // However it is started, the script appends its own path and arguments to seen. The file's
  // existence therefore proves a run, and its text, printed on failure, tells which planted
  // command it was.
  std::ofstream(hook) << "#!/bin/sh\necho \"$0 $*\" >> " << seen << "\n";
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  for (const char* name : {"reference-transaction", "post-checkout", "pre-auto-gc"}) {
    std::filesystem::copy_file(hook, req.repoDir + "/.git/hooks/" + name);
  }
  // Appended, because git lets the last value of a single-valued setting win. Git starts fsmonitor
  // when it looks for changed files, sshCommand for ssh remotes and the credential helper when it
  // needs a login; insteadOf would turn the bare repo's address into a directory that does not
  // exist.
  std::ofstream(req.repoDir + "/.git/config", std::ios::app)
      << "[core]\n\tfsmonitor = " << hook << "\n\tsshCommand = " << hook << "\n"
      << "[credential]\n\thelper = \"!" << hook << "\"\n"
      << "[url \"" << scratch.dir() << "/nowhere/\"]\n\tinsteadOf = " << repo.bare() << "\n";

  // A new commit: fetch, clean and reset all run.
  std::string second = repo.commit({{"Checkfile", "test: false\n"}});
  req.sha = second;
  out.clear();
  auto t = setupJob(Context::background(), req, out);
  ASSERT_TRUE(t) << t.error().message() << "\n" << out;
  EXPECT_EQ(steps(*t), "fetch clean reset ");
  EXPECT_FALSE(std::filesystem::exists(seen)) << testing::readFileText(seen);
  // Not running the planted lines this time is not enough: they must be gone, or a later git
  // command in the clone could pick them up.
  std::string config = testing::readFileText(req.repoDir + "/.git/config");
  EXPECT_EQ(config.find(hook), std::string::npos) << config;
  EXPECT_EQ(config.find("nowhere"), std::string::npos) << config;
}

// A .git that is a link (or a file) is not followed: the clone is made afresh.
TEST_F(Clone, ALinkInPlaceOfTheCloneIsReplaced) {
  std::string first = repo.commit({{"Checkfile", "test: true\n"}});
  SetupRequest req = request(first);
  std::string out;
  ASSERT_TRUE(setupJob(Context::background(), req, out)) << out;
  const std::string elsewhere = scratch.dir() + "/elsewhere";
  // The moved directory is still a complete repository holding the commit, and git would work
  // through the link as usual. Only a look at the link itself leads to the clone step expected
  // below.
  std::filesystem::rename(req.repoDir + "/.git", elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, req.repoDir + "/.git");
  const std::string before = testing::readFileText(elsewhere + "/config");
  out.clear();
  auto t = setupJob(Context::background(), req, out);
  ASSERT_TRUE(t) << t.error().message() << "\n" << out;
  EXPECT_EQ(steps(*t), "clone clean reset ");
  // symlink_status does not follow links, so this holds only for a real directory. The unchanged
  // config shows that nothing was written there through the link.
  EXPECT_TRUE(
      std::filesystem::is_directory(std::filesystem::symlink_status(req.repoDir + "/.git")));
  EXPECT_EQ(testing::readFileText(elsewhere + "/config"), before);
}

// isAuthFailure has only git's text to go by. A 404 or a repository not found does not count, so a
// wrong address is not taken for a credential problem.
TEST(CloneAuth, AuthenticationFailures) {
  struct Case {
    std::string_view output;
    bool want;
  } cases[] = {
      {"fatal: could not read Username for 'http://h': terminal prompts disabled", true},
      {"fatal: Authentication failed for 'http://h/x.git/'", true},
      {"remote: Invalid username or password.", true},
      {"error: The requested URL returned error: 401", true},
      {"error: The requested URL returned error: 403", true},
      {"fatal: could not read Password for 'http://runner@h': No such device", true},
      {"error: The requested URL returned error: 404", false},
      {"fatal: repository 'http://h/x.git/' not found", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAuthFailure(c.output), c.want) << c.output;
}

}  // namespace
}  // namespace kelvane::runner
