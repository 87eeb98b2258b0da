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
  Paths p = makePaths(o, "0123456789abcdef0123");
  EXPECT_EQ(p.slotDir, "/home/r/runner/0123456789abcdef0123");
  EXPECT_EQ(p.outDir, "/home/r/runner/0123456789abcdef0123/out");
  EXPECT_EQ(p.workspace, "/home/r/runner/0123456789abcdef0123/ws");
  EXPECT_EQ(p.repoDir("web"), "/home/r/runner/0123456789abcdef0123/ws/src/web");
  EXPECT_EQ(p.toolDir, "/home/r/bin");
  EXPECT_EQ(p.gitConfig, "/tmp/gitconfig-0123456789abcdef0123");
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
  std::ofstream(p.outDir + "/old/left.output") << "x";
  fs::create_directories(p.repoDir("web") + "/.git/refs/heads");
  fs::create_directories(p.repoDir("api") + "/.git");
  fs::create_directories(p.workspace + "/src/notaclone");
  const std::string removed[] = {p.repoDir("web") + "/.git/index.lock",
                                 p.repoDir("web") + "/.git/HEAD.lock",
                                 p.repoDir("api") + "/.git/shallow.lock"};
  const std::string kept[] = {p.repoDir("web") + "/.git/refs/heads/main.lock",
                              p.repoDir("web") + "/.git/index", p.repoDir("web") + "/tracked.lock",
                              p.workspace + "/src/notaclone/x.lock"};
  for (const auto& f : removed) std::ofstream(f) << "";
  for (const auto& f : kept) std::ofstream(f) << "";

  ASSERT_TRUE(prepareFileSystem(p));
  EXPECT_TRUE(fs::is_empty(p.outDir));
  for (const auto& f : removed) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;

  // A fresh slot: made private.
  o.slot = "two";
  Paths fresh = makePaths(o, "box");
  ASSERT_TRUE(prepareFileSystem(fresh));
  for (const auto& d : {fresh.outDir, fresh.workspace, fresh.slotDir}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST(Workspace, PrepareFailsOnAnOutputPathThatIsAFile) {
  Scratch s;
  Options o;
  o.home = s.dir();
  o.slot = "one";
  Paths p = makePaths(o, "box");
  fs::create_directories(p.slotDir);
  std::ofstream(p.workspace) << "not a directory";
  auto st = prepareFileSystem(p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + p.workspace + ": not a directory");
}

// What `git credential fill` answers for url with the runner's configuration.
std::string fill(const Paths& p, const Options& o, const std::string& protocol,
                 const std::string& host, bool withToken) {
  std::vector<std::string> env = gitEnv(p);
  if (withToken) {
    for (const auto& e : credentialEnv(o)) env.push_back(e);
  }
  ProcessResult r = runProcess(Context::background(),
                               {.argv = {"git", "credential", "fill"},
                                .env = env,
                                .stdinData = "protocol=" + protocol + "\nhost=" + host + "\n\n"});
  return r.out;
}

TEST(Workspace, CredentialsComeFromTheEnvironmentWhenGitAsks) {
  Scratch s;
  Options o;
  o.home = s.dir();
  o.gitURL = "http://127.0.0.1:8080/git";
  o.user = "box-user";
  o.token = "tok-0123456789";
  Paths p = makePaths(o, "box");
  p.gitConfig = s.dir() + "/gitconfig";
  ASSERT_TRUE(configureGitCredentials(Context::background(), p, o));

  std::ifstream in(p.gitConfig);
  std::string config((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(config.find(o.token), std::string::npos) << config;
  EXPECT_NE(config.find("RUNNER_TOKEN"), std::string::npos) << config;

  EXPECT_EQ(fill(p, o, "http", "127.0.0.1:8080", true),
            "protocol=http\nhost=127.0.0.1:8080\nusername=box-user\npassword=tok-0123456789\n");
  // Another host gets nothing from the helper (git then fails: prompts are off).
  EXPECT_EQ(fill(p, o, "http", "127.0.0.1:9999", true), "");
  EXPECT_EQ(fill(p, o, "https", "127.0.0.1:8080", true), "");
}

TEST(Workspace, NoTokenNoCredentials) {
  Scratch s;
  Options o;
  o.home = s.dir();
  o.gitURL = "http://127.0.0.1:8080/git";
  Paths p = makePaths(o, "box");
  p.gitConfig = s.dir() + "/gitconfig";
  ASSERT_TRUE(configureGitCredentials(Context::background(), p, o));
  EXPECT_FALSE(fs::exists(p.gitConfig));
  EXPECT_TRUE(credentialEnv(o).empty());
}

}  // namespace
}  // namespace kelvane::runner
