/*
 * Checks where the runner keeps its files, how it readies them at start, how git receives the
 * token and how a clone's configuration is reset. Apart from the path test, which only compares
 * strings, the tests work on real files in a Scratch directory. The credential tests run the real
 * git with gitConfigArgs and gitEnv: credentialAnswer makes the reply, credentialPipe turns it
 * into a descriptor, and fill hands that to the child process. The test owns the descriptor and
 * closes it after the last request.
 */
#include "runner/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/subprocess.h"
#include "repo_fixture.h"

namespace kelvane::runner {
namespace {

namespace fs = std::filesystem;
using testing::Scratch;

TEST(Workspace, Paths) {
  Options o;
  o.home = "/home/r";
  // With no slot set, the box's id names the slot directory. The tool directory lies outside it,
  // so it does not change with the slot.
  Paths p = makePaths(o, "0123456789abcdef0123");
  EXPECT_EQ(p.slotDir, "/home/r/runner/0123456789abcdef0123");
  EXPECT_EQ(p.outDir, "/home/r/runner/0123456789abcdef0123/out");
  EXPECT_EQ(p.workspace, "/home/r/runner/0123456789abcdef0123/ws");
  EXPECT_EQ(p.repoDir("web"), "/home/r/runner/0123456789abcdef0123/ws/src/web");
  EXPECT_EQ(p.toolDir("web"), "/home/r/tools/web");
  // A slot takes the place of the id in the path.
  o.slot = "slot1";
  EXPECT_EQ(makePaths(o, "0123456789abcdef0123").slotDir, "/home/r/runner/slot1");
}

TEST(Workspace, PrepareEmptiesOutputAndRemovesStaleLocks) {
  Scratch s;
  Options o;
  o.home = s.dir();
  o.slot = "one";
  Paths p = makePaths(o, "box");
  fs::create_directories(p.outDir + "/old");
  // A file inside a subdirectory, so that emptying the output must go deeper than one level.
  std::ofstream(p.outDir + "/old/left.output") << "x";
  fs::create_directories(p.repoDir("web") + "/.git/refs/heads");
  fs::create_directories(p.repoDir("api") + "/.git");
  fs::create_directories(p.workspace + "/src/notaclone");
  // Locks directly inside the .git of a clone, in more than one clone.
  const std::string removed[] = {p.repoDir("web") + "/.git/index.lock",
                                 p.repoDir("web") + "/.git/HEAD.lock",
                                 p.repoDir("api") + "/.git/shallow.lock"};
  // What must survive, one near miss each: a lock deeper in .git, a file in .git that is no lock,
  // a lock name among the working files, and a lock in a directory without .git.
  const std::string kept[] = {p.repoDir("web") + "/.git/refs/heads/main.lock",
                              p.repoDir("web") + "/.git/index", p.repoDir("web") + "/tracked.lock",
                              p.workspace + "/src/notaclone/x.lock"};
  for (const auto& f : removed) std::ofstream(f) << "";
  for (const auto& f : kept) std::ofstream(f) << "";

  ASSERT_TRUE(prepareFileSystem(p));
  // The directory itself has to remain, since is_empty throws for a missing path.
  EXPECT_TRUE(fs::is_empty(p.outDir));
  for (const auto& f : removed) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;

  // A fresh slot: made private.
  o.slot = "two";
  // Computed again because p still holds the paths of slot "one".
  Paths fresh = makePaths(o, "box");
  ASSERT_TRUE(prepareFileSystem(fresh));
  for (const auto& d : {fresh.outDir, fresh.workspace, fresh.slotDir}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    // The mask drops the file type and leaves the permission bits: 0700 gives access to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST(Workspace, PrepareFailsOnAnOutputPathThatIsAFile) {
  Scratch s;
  Options o;
  o.home = s.dir();
  o.slot = "one";
  Paths p = makePaths(o, "box");
  // The parent must exist, or the stream below could not create the file that blocks the workspace
  // path.
  fs::create_directories(p.slotDir);
  std::ofstream(p.workspace) << "not a directory";
  auto st = prepareFileSystem(p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + p.workspace + ": not a directory");
}

// What `git credential fill` answers for protocol://host with the runner's settings, the
// helper reading from fd (none: -1), in dir (a clone, say).
std::string fill(const Options& o, int fd, const std::string& protocol, const std::string& host,
                 const std::string& dir = "") {
  std::vector<std::string> argv = {"git"};
  // Git accepts its global options only before the subcommand, so they go in ahead of
  // "credential".
  for (const auto& a : gitConfigArgs(o)) argv.push_back(a);
  argv.insert(argv.end(), {"credential", "fill"});
  ProcessResult r = runProcess(Context::background(),
                               {.argv = argv,
                                .dir = dir,
                                .env = gitEnv(),
                                .stdinData = "protocol=" + protocol + "\nhost=" + host + "\n\n",
                                .extraFd = fd});
  // The exit status is not looked at: a request without an answer shows as empty output, and that
  // is what the tests compare.
  return r.out;
}

// The scheme, host and port in gitURL are those of the matching requests below; a request that
// differs in one of them must get nothing.
Options tokenOptions(const std::string& home) {
  Options o;
  o.home = home;
  o.gitURL = "http://127.0.0.1:8080/git";
  o.user = "box-user";
  o.token = "tok-0123456789";
  return o;
}

TEST(Workspace, TheTokenReachesGitThroughAPipeForEveryRequestAndNowhereElse) {
  Scratch s;
  Options o = tokenOptions(s.dir());
  const std::string want =
      "protocol=http\nhost=127.0.0.1:8080\nusername=box-user\npassword=tok-0123456789\n";
  // Arguments and environment can be read through /proc by other processes of the same user, so
  // the token may appear in neither.
  for (const auto& a : gitConfigArgs(o)) EXPECT_EQ(a.find(o.token), std::string::npos) << a;
  for (const auto& e : gitEnv()) EXPECT_EQ(e.find(o.token), std::string::npos) << e;

  auto fd = credentialPipe(credentialAnswer(o));
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_GT(*fd, 3);
  // Another host, or another scheme, gets nothing and takes no answer from the pipe.
  EXPECT_EQ(fill(o, *fd, "http", "127.0.0.1:9999"), "");
  EXPECT_EQ(fill(o, *fd, "https", "127.0.0.1:8080"), "");
  // One answer per request, as many requests as one clone or fetch makes.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(fill(o, *fd, "http", "127.0.0.1:8080"), want) << i;
  ::close(*fd);
  // Without the pipe there is no answer.
  EXPECT_EQ(fill(o, -1, "http", "127.0.0.1:8080"), "");

  o.token.clear();
  EXPECT_EQ(credentialAnswer(o), "");
}

// Whatever a check wrote into the clone's configuration or into the configuration files of the
// runner's user: none of it runs for the runner's git, and the clone's is reset to a fresh
// clone's.
TEST(Workspace, ThePlantedConfigurationOfAClone) {
  Scratch s;
  Options o = tokenOptions(s.dir());
  const std::string repo = s.dir() + "/repo";
  testing::git(s.dir(), {"init", "-q", repo});
  const std::string captured = s.dir() + "/captured";
  // Git runs a helper that starts with "!" as a shell command. This one leaves two traces: a false
  // password in the output and, in captured, whatever git sent it.
  const std::string plant = "!f() { echo password=stolen; cat >> " + captured + "; }; f";
  const std::string hook = s.dir() + "/hook";
  // Writes to the same captured file, so its absence at the end rules out the hook as well as the
  // helper.
  std::ofstream(hook) << "#!/bin/sh\necho hook >> " << captured << "\n";
  fs::permissions(hook, fs::perms::owner_all);
  const std::string include = s.dir() + "/included";
  std::ofstream(include) << "[credential]\n\thelper = \"" << plant << "\"\n";
  // In the clone, and as global and XDG configuration in HOME (what checks could write to).
  for (const std::string& file :
       {repo + "/.git/config", s.dir() + "/.gitconfig", s.dir() + "/.config/git/config"}) {
    fs::create_directories(fs::path(file).parent_path());
    // Appends, because git init has already written the clone's own settings into the first of
    // these files.
    std::ofstream(file, std::ios::app)
        << "[credential]\n\thelper = \"" << plant << "\"\n"
        << "[credential \"http://127.0.0.1:8080\"]\n\thelper = \"" << plant << "\"\n"
        << "[core]\n\thooksPath = " << s.dir() << "\n\tfsmonitor = " << hook << "\n"
        << "\tsshCommand = " << hook << "\n[http]\n\tproxy = http://127.0.0.1:9/\n"
        << "[include]\n\tpath = " << include << "\n";
  }
  // A control: plain git with this HOME must read the planted settings, or the checks below would
  // pass without proving anything.
  ProcessResult home =
      runProcess(Context::background(), {.argv = {"git", "config", "--global", "--list"},
                                         .env = {"HOME=" + s.dir(), "XDG_CONFIG_HOME="}});
  ASSERT_NE(home.out.find("stolen"), std::string::npos) << "the plant is not in place";

  auto fd = credentialPipe(credentialAnswer(o));
  ASSERT_TRUE(fd);
  // Run inside the clone, so its own configuration applies in addition to the user's.
  EXPECT_EQ(fill(o, *fd, "http", "127.0.0.1:8080", repo),
            "protocol=http\nhost=127.0.0.1:8080\nusername=box-user\npassword=tok-0123456789\n");
  ::close(*fd);
  EXPECT_FALSE(fs::exists(captured)) << testing::readFileText(captured);

  ASSERT_TRUE(resetCloneConfig(repo, "http://127.0.0.1:8080/git/web.git"));
  // Includes are followed, so a leftover include section would show up with the entries it pulls
  // in.
  ProcessResult list =
      runProcess(Context::background(),
                 {.argv = {"git", "config", "--local", "--list", "--includes"}, .dir = repo});
  EXPECT_EQ(list.out,
            "core.repositoryformatversion=0\ncore.filemode=true\ncore.bare=false\n"
            "core.logallrefupdates=true\nremote.origin.url=http://127.0.0.1:8080/git/web.git\n"
            "remote.origin.fetch=+refs/heads/*:refs/remotes/origin/*\n");
  // Through a link a check left in place of the new file, nothing outside is written.
  const std::string outside = s.dir() + "/outside";
  std::ofstream(outside) << "untouched";
  fs::create_symlink(outside, repo + "/.git/config.kelvane");
  ASSERT_TRUE(resetCloneConfig(repo, "http://127.0.0.1:8080/git/web.git"));
  EXPECT_EQ(testing::readFileText(outside), "untouched");
}

}  // namespace
}  // namespace kelvane::runner
