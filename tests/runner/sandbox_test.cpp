/*
 * Checks the bubblewrap command line built around a check, then what a command run under it can
 * see, change and leave behind. The argument test only compares strings, while the SandboxRun
 * fixture lays out a home directory and runs bash scripts through sandboxArgv and runProcess,
 * which needs a working /usr/bin/bwrap on the host. Results are read from both sides: the script's
 * output tells what was visible inside, and the host's files and processes tell what got out.
 */
#include "runner/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/subprocess.h"
#include "repo_fixture.h"

namespace kelvane::runner {
namespace {

namespace fs = std::filesystem;
using testing::Scratch;

// The order of bubblewrap's mounts is what makes the layout: each lands on top of the earlier
// ones, so the read-only root comes first, the empty home before what is mounted inside it, and
// the read-only .git after the writable clone around it.
TEST(Sandbox, ArgvMountsInOrder) {
  SandboxLayout layout{.bwrap = "/usr/bin/bwrap",
                       .home = "/h",
                       .repoDir = "/h/runner/1/ws/src/web",
                       .toolDir = "/h/tools/web",
                       .jobDir = "/h/runner/1/ws/src/web/sub"};
  std::vector<std::string> argv = sandboxArgv(layout, {"/bin/bash", "-c", "make"});
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[0], "/usr/bin/bwrap");
  // Bubblewrap takes what follows "--" as the command, so these have to be the last four
  // arguments.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
            (std::vector<std::string>{"--", "/bin/bash", "-c", "make"}));
  // Index of the first place where all of seq stands in a row, or -1. Matching the flag with its
  // operands keeps the "--tmpfs" for /tmp apart from the one for the home.
  auto at = [&](std::vector<std::string> seq) -> long {
    auto it = std::search(argv.begin(), argv.end(), seq.begin(), seq.end());
    return it == argv.end() ? -1 : it - argv.begin();
  };
  for (const char* flag : {"--die-with-parent", "--unshare-pid", "--new-session"}) {
    EXPECT_GE(at({flag}), 0) << flag;
  }
  const long order[] = {
      at({"--ro-bind", "/", "/"}),
      at({"--proc", "/proc"}),
      at({"--tmpfs", "/tmp"}),
      at({"--tmpfs", "/h"}),
      at({"--bind", "/h/tools/web", "/h/bin"}),
      at({"--bind", layout.repoDir, layout.repoDir}),
      at({"--ro-bind", layout.repoDir + "/.git", layout.repoDir + "/.git"}),
      at({"--chdir", layout.jobDir}),
      at({"--"}),
  };
  // A missing entry is -1 and fails by itself; the others must have strictly rising positions. The
  // first has no predecessor to compare with.
  for (size_t i = 0; i < std::size(order); ++i) {
    EXPECT_GE(order[i], 0) << i;
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]) << i;
    }
  }
  EXPECT_EQ(at({"--unshare-net"}), -1);  // checks fetch their dependencies
}

TEST(Sandbox, BubblewrapIsNeverTakenFromHome) {
  Scratch s;
  const std::string home = s.dir() + "/home";
  fs::create_directories(home + "/bin");
  std::ofstream(home + "/bin/bwrap") << "#!/bin/sh\n";
  // Executable and first on the search path, so an ordinary PATH lookup would pick this one.
  fs::permissions(home + "/bin/bwrap", fs::perms::owner_all);
  auto found = findBwrap(home + "/bin:/usr/bin:/bin", home);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, "/usr/bin/bwrap");
  // With only a directory inside home and a relative one to search, the lookup has to fail instead
  // of settling for either.
  auto none = findBwrap(home + "/bin:relative", home);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "bwrap (bubblewrap) is not on PATH");
}

// What a check sees, run in the sandbox as a job would be.
class SandboxRun : public ::testing::Test {
 protected:
  // The other clone with its secret and the second slot exist on the host only to be hidden by the
  // empty home. The text in .git/config is known, so a later comparison shows any change.
  void SetUp() override {
    home = s.dir() + "/home";
    repo = home + "/runner/1/ws/src/web";
    tools = home + "/tools/web";
    for (const auto& d :
         {repo + "/.git", tools, home + "/runner/1/ws/src/other", home + "/runner/2/ws"}) {
      fs::create_directories(d);
    }
    std::ofstream(repo + "/.git/config") << "[core]\n";
    std::ofstream(home + "/runner/1/ws/src/other/secret") << "other repo";
  }
  // Runs script with the clone as its working directory and HOME as the environment given. Error
  // output is merged into out, so an unexpected message also breaks an exact comparison.
  ProcessResult run(const std::string& script) {
    SandboxLayout layout{
        .bwrap = "/usr/bin/bwrap", .home = home, .repoDir = repo, .toolDir = tools, .jobDir = repo};
    return runProcess(Context::background(),
                      {.argv = sandboxArgv(layout, {"/bin/bash", "-c", script}),
                       .env = {"HOME=" + home},
                       .mergeStderr = true,
                       .killGroupOnExit = true});
  }
  Scratch s;
  std::string home, repo, tools;
};

TEST_F(SandboxRun, TheLayoutAJobSees) {
  const std::string hostTmp = s.dir() + "-host";
  std::ofstream(hostTmp) << "host";
  // Each script gets a new sandbox, but all share the clone and the tool directory, so what one
  // writes there is still present for the next. A refused write ends in "|| echo", which keeps the
  // exit status zero for r.ok(). The braces around the first redirection let 2>/dev/null also
  // catch the shell's own message when opening the file fails.
  struct Case {
    std::string script, want;
  } cases[] = {
      {"echo made > made && cat made", "made\n"},
      {"{ echo x >> .git/config; } 2>/dev/null || echo refused", "refused\n"},
      {"touch .git/hooks-x 2>/dev/null || echo refused", "refused\n"},
      {"echo tool > $HOME/bin/t && cat $HOME/bin/t", "tool\n"},
      {"ls -A $HOME", "bin\nrunner\n"},  // the clone's mount point, and bin
      {"ls -A $HOME/runner/1/ws/src", "web\n"},
      {"cat $HOME/runner/1/ws/src/other/secret 2>/dev/null || echo hidden", "hidden\n"},
      {"test -e " + hostTmp + " || echo private; echo x > /tmp/inside && cat /tmp/inside",
       "private\nx\n"},
      {"touch /var/tmp/x 2>/dev/null || touch /usr/x 2>/dev/null || echo read-only", "read-only\n"},
      {"echo $$", "2\n"},
      // The namespace's first process is bubblewrap's, the check the second.
      {"cat /proc/1/comm /proc/2/comm; true", "bwrap\nbash\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run(c.script);
    EXPECT_TRUE(r.ok()) << c.script << ": " << r.out;
    EXPECT_EQ(r.out, c.want) << c.script;
  }
  // Writes to the clone and to $HOME/bin arrive on the host; those to .git and /tmp do not.
  EXPECT_TRUE(fs::exists(repo + "/made"));
  EXPECT_TRUE(fs::exists(tools + "/t"));
  EXPECT_EQ(testing::readFileText(repo + "/.git/config"), "[core]\n");
  EXPECT_FALSE(fs::exists("/tmp/inside"));
  // It lies beside the scratch directory, not in it, so it is removed by hand.
  fs::remove(hostTmp);
}

TEST_F(SandboxRun, NothingOutlivesTheCommand) {
  // Two ways to get away from the shell: setsid starts a new session, and the subshell exits and
  // orphans its child. Their streams are redirected so that neither holds the command's output
  // open, and the unusual durations make them recognisable among the host's processes.
  ProcessResult r =
      run("setsid sleep 300.5533 </dev/null >/dev/null 2>&1 & "
          "(sleep 300.5534 </dev/null >/dev/null 2>&1 &) ; echo started");
  ASSERT_TRUE(r.ok()) << r.out;
  // Processes come and go while this reads: a plain read that may find nothing.
  auto cmdline = [](const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  };
  auto running = [&](const std::string& arg) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string cmd = cmdline(e.path().string() + "/cmdline");
      // The kernel ends every argument with a zero byte, so this matches exactly "sleep" and its
      // duration, not a shell whose script merely mentions the number. The bytes are built with a
      // count because a "\0" literal would append nothing.
      if (cmd == "sleep" + std::string(1, '\0') + arg + std::string(1, '\0')) return true;
    }
    return false;
  };
  // Killed processes may take a moment to vanish from /proc, so this looks again every 10 ms for
  // up to a second.
  auto end = Clock::now() + std::chrono::seconds(1);
  while ((running("300.5533") || running("300.5534")) && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running("300.5533"));
  EXPECT_FALSE(running("300.5534"));
}

TEST_F(SandboxRun, TheProbeSaysHowToFixAFailure) {
  EXPECT_TRUE(probeSandbox(Context::background(), "/usr/bin/bwrap", home, s.dir() + "/probe"));
  EXPECT_FALSE(fs::exists(s.dir() + "/probe"));
  // /bin/false ignores its arguments and exits with 1, which is the status the message has to
  // report.
  auto st = probeSandbox(Context::background(), "/bin/false", home, s.dir() + "/probe");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("the check sandbox does not work (exit status 1)"))
      << st.error().message();
  EXPECT_NE(st.error().message().find("RUNNER_SANDBOX=off"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::runner
