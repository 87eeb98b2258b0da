// Bare repositories and seeding with real git, GitHub stood in for by local repositories.
#include "farmer/repos/bare_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/records.h"
#include "repos_fixture.h"

namespace kelvane::farmer::repos {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class BareRepoTest : public GitHostingTest {
 protected:
  void SetUp() override {
    GitHostingTest::SetUp();
    bare_ = std::make_unique<BareRepos>(BareRepoOptions{.gitRoot = root_.string()});
  }
  fs::path dir(const std::string& slug) { return root_ / (slug + ".git"); }
  std::string config(const std::string& slug, const std::string& key) {
    return git(dir(slug), {"config", "--get", key});
  }
  std::string_view state(const RepoConfig& r) { return bare_->repoState(ctx_, r); }

  std::unique_ptr<BareRepos> bare_;
  const RepoConfig web_{"web", "acme", "web-app", "main", "form", "r2"};
};

TEST_F(BareRepoTest, CreateWritesTheConfigurationInOrderAndExecutableHooks) {
  ::umask(077);  // the hooks are 0755 whatever the farmer's umask
  RepoConfig repo = web_;
  repo.Backup = "github";
  ASSERT_TRUE(bare_->createBareRepo(ctx_, repo)) << "create";
  ::umask(022);

  const std::string mirror = "https://github.com/acme/web-app.git";
  // git config --list keeps the order the keys were written in.
  std::string local = git(dir("web"), {"config", "--local", "--list"});
  size_t last = 0;
  for (std::string_view key : {"remote.origin.url", "remote.origin.fetch", "http.receivepack",
                               "credential.helper", "kelvane.protectedref", "remote.mirror.url"}) {
    size_t at = local.find("\n" + std::string(key) + "=");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_EQ(config("web", "remote.origin.url"), mirror);
  EXPECT_EQ(config("web", "remote.origin.fetch"), "+refs/heads/main:refs/remotes/origin/main");
  EXPECT_EQ(config("web", "http.receivepack"), "true");
  EXPECT_EQ(config("web", "credential.helper"),
            "store --file '" + (root_ / ".github-credentials").string() + "'");
  EXPECT_EQ(config("web", "kelvane.protectedref"), "refs/heads/main");
  EXPECT_EQ(config("web", "remote.mirror.url"), mirror);
  EXPECT_EQ(git(dir("web"), {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git(dir("web"), {"rev-parse", "--is-bare-repository"}), "true");

  for (const EmbeddedFile& f : hookFiles().files()) {
    fs::path hook = dir("web") / "hooks" / std::string(f.path);
    EXPECT_EQ(readFile(hook), f.data) << hook;
    struct stat st;
    ASSERT_EQ(::stat(hook.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755) << hook;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir("web") / "hooks")) {
    if (!e.path().filename().string().ends_with(".sample")) names.push_back(e.path().filename());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("post-receive", "pre-receive"));
}

TEST_F(BareRepoTest, CreateAgainRefreshesWithoutLosingHistory) {
  ASSERT_TRUE(bare_->createBareRepo(ctx_, web_));
  ASSERT_TRUE(bare_->rootCommit(ctx_, web_));
  std::string tip = git(dir("web"), {"rev-parse", "refs/heads/main"});
  fs::path hook = dir("web") / "hooks" / "pre-receive";
  struct stat st;
  ASSERT_EQ(::stat(hook.c_str(), &st), 0);
  const ino_t oldInode = st.st_ino;
  writeFile(hook, "#!/bin/sh\nexit 0\n");
  ::chmod(hook.c_str(), 0644);
  git(dir("web"), {"config", "kelvane.protectedref", "refs/heads/other"});

  // A new default branch and owner: the configuration and HEAD follow.
  RepoConfig moved = web_;
  moved.DefaultBranch = "trunk";
  moved.Owner = "neworg";
  ASSERT_TRUE(bare_->createBareRepo(ctx_, moved));
  EXPECT_EQ(git(dir("web"), {"rev-parse", "refs/heads/main"}), tip);
  EXPECT_EQ(config("web", "kelvane.protectedref"), "refs/heads/trunk");
  EXPECT_EQ(config("web", "remote.origin.url"), "https://github.com/neworg/web-app.git");
  EXPECT_EQ(git(dir("web"), {"symbolic-ref", "HEAD"}), "refs/heads/trunk");
  EXPECT_EQ(readFile(hook), *hookFiles().find("pre-receive"));
  ASSERT_EQ(::stat(hook.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755);
  // Replaced by a new file, never rewritten in place.
  EXPECT_NE(st.st_ino, oldInode);
  for (const auto& e : fs::directory_iterator(dir("web") / "hooks")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

// git's HTTP backend pushes into the repositories as a user of its own, in their group.
TEST_F(BareRepoTest, ARepositoryIsSharedWithItsGroup) {
  ::umask(022);
  ASSERT_TRUE(bare_->createBareRepo(ctx_, web_));
  ASSERT_TRUE(bare_->rootCommit(ctx_, web_));
  EXPECT_EQ(git(dir("web"), {"config", "--bool", "core.sharedRepository"}), "true");
  struct stat st;
  for (const fs::path& d : {dir("web"), dir("web") / "refs" / "heads", dir("web") / "objects"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & (S_ISGID | S_IRWXG), S_ISGID | S_IRWXG) << d;
  }
  fs::path ref = dir("web") / "refs" / "heads" / "main";
  ASSERT_EQ(::stat(ref.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IRGRP | S_IWGRP), S_IRGRP | S_IWGRP);
}

TEST_F(BareRepoTest, AnAdoptedBranchIsProtectedAndCloned) {
  ASSERT_TRUE(bare_->createBareRepo(ctx_, web_));
  fs::path work = tmp_ / "work";
  run(tmp_, {"git", "init", "-q", work.string()});
  writeFile(work / "a.txt", "a\n");
  run(work, {"git", "add", "a.txt"});
  run(work, {"git", "commit", "-q", "-m", "a"});
  run(work, {"git", "push", "-q", dir("web").string(), "HEAD:refs/heads/master"});

  ASSERT_TRUE(bare_->protectBranch(ctx_, "web", "master"));
  EXPECT_EQ(config("web", "kelvane.protectedref"), "refs/heads/master");
  fs::path clone = tmp_ / "clone";
  run(tmp_, {"git", "clone", "-q", dir("web").string(), clone.string()});
  EXPECT_EQ(readFile(clone / "a.txt"), "a\n");
  EXPECT_FALSE(bare_->protectBranch(ctx_, "web", "-x"));
  EXPECT_FALSE(bare_->protectBranch(ctx_, "../web", "main"));
}

TEST_F(BareRepoTest, MirrorRemoteFollowsTheBackup) {
  RepoConfig repo = web_;
  repo.Backup = "github";
  ASSERT_TRUE(bare_->createBareRepo(ctx_, repo));
  EXPECT_TRUE(gitOk(dir("web"), {"config", "--get", "remote.mirror.url"}));
  repo.Backup = "r2";
  ASSERT_TRUE(bare_->createBareRepo(ctx_, repo));
  EXPECT_FALSE(gitOk(dir("web"), {"config", "--get", "remote.mirror.url"}));
  // Never had one: nothing to remove, no error.
  ASSERT_TRUE(bare_->createBareRepo(ctx_, repo));
  EXPECT_FALSE(gitOk(dir("web"), {"config", "--get", "remote.mirror.url"}));
}

TEST_F(BareRepoTest, CredentialHelperReadsAFileWhosePathAShellWouldSplit) {
  fs::path creds = tmp_ / "it's a $(dir)" / "creds";
  writeFile(creds, "https://kelvane-bot:s3cret@github.com\n");
  BareRepos bare(BareRepoOptions{.gitRoot = root_.string(), .credFile = creds.string()});
  ASSERT_TRUE(bare.createBareRepo(ctx_, web_));
  ProcessResult r =
      runProcess(ctx_, {.argv = {"git", "-C", dir("web").string(), "credential", "fill"},
                        .stdinData = "protocol=https\nhost=github.com\n\n"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_THAT(r.out, HasSubstr("password=s3cret"));
}

TEST_F(BareRepoTest, CredentialFileIsNarrowedTo0600) {
  auto none = bare_->secureCredentialFile();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fs::path creds = root_ / ".github-credentials";
  writeFile(creds, "https://u:p@github.com\n");
  ::chmod(creds.c_str(), 0644);
  auto narrowed = bare_->secureCredentialFile();
  ASSERT_TRUE(narrowed);
  EXPECT_TRUE(*narrowed);
  struct stat st;
  ASSERT_EQ(::stat(creds.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto again = bare_->secureCredentialFile();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(BareRepoTest, ABadSlugNeverReachesAPath) {
  fs::create_directories(root_);
  fs::path outside = tmp_ / "outside.git";
  run(tmp_, {"git", "init", "-q", "--bare", outside.string()});
  for (std::string slug : {"../outside", "a/b", "App", "", "..", "my.app"}) {
    RepoConfig repo = web_;
    repo.Slug = slug;
    auto s = bare_->createBareRepo(ctx_, repo);
    ASSERT_FALSE(s) << slug;
    EXPECT_THAT(s.error().message(), StartsWith("bad repo slug")) << slug;
    EXPECT_FALSE(bare_->rootCommit(ctx_, repo)) << slug;
    EXPECT_FALSE(bare_->removeBareRepo(slug)) << slug;
    EXPECT_EQ(state(repo), core::kRepoMissing) << slug;
  }
  EXPECT_TRUE(fs::exists(outside / "HEAD"));
  EXPECT_FALSE(gitOk(outside, {"config", "--get", "kelvane.protectedref"}));
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(BareRepoTest, ADefaultBranchThatLooksLikeAnOptionIsRefused) {
  RepoConfig repo = web_;
  repo.DefaultBranch = "--upload-pack=touch /tmp/x";
  EXPECT_FALSE(bare_->createBareRepo(ctx_, repo));
  EXPECT_FALSE(fs::exists(dir("web")));
}

TEST_F(BareRepoTest, StateGoesMissingEmptyReady) {
  EXPECT_EQ(state(web_), core::kRepoMissing);
  ASSERT_TRUE(bare_->createBareRepo(ctx_, web_));
  EXPECT_EQ(state(web_), core::kRepoEmpty);
  ASSERT_TRUE(bare_->rootCommit(ctx_, web_));
  EXPECT_EQ(state(web_), core::kRepoReady);
  ASSERT_TRUE(bare_->removeBareRepo("web"));
  EXPECT_EQ(state(web_), core::kRepoMissing);
  EXPECT_FALSE(fs::exists(dir("web")));
}

TEST_F(BareRepoTest, SeedFetchesTheBaseBranchFromTheMirror) {
  fs::path gh = githubRepo("acme", "web-app", {"main", "dev"});
  ASSERT_TRUE(bare_->createBareRepo(ctx_, web_));
  auto s = bare_->fetchSeed(ctx_, web_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(state(web_), core::kRepoReady);
  EXPECT_EQ(git(dir("web"), {"rev-parse", "refs/heads/main"}), git(gh, {"rev-parse", "main"}));
  // Only the base branch, and no tags.
  EXPECT_EQ(git(dir("web"), {"for-each-ref", "--format=%(refname)", "refs/heads", "refs/tags"}),
            "refs/heads/main");
  EXPECT_EQ(bare_->seedError("web"), "");

  // A clone of the seeded repository checks out its base branch.
  fs::path clone = tmp_ / "clone";
  run(tmp_, {"git", "clone", "-q", dir("web").string(), clone.string()});
  EXPECT_EQ(readFile(clone / "README"), "hello from web-app\n");
}

TEST_F(BareRepoTest, SeedOfAMirrorWithoutBranchesMakesTheRootCommit) {
  githubRepo("acme", "web-app", {});
  ASSERT_TRUE(bare_->createBareRepo(ctx_, web_));
  ASSERT_TRUE(bare_->fetchSeed(ctx_, web_));
  fs::path d = dir("web");
  EXPECT_EQ(git(d, {"rev-list", "--count", "main"}), "1");
  EXPECT_EQ(git(d, {"rev-parse", "main^{tree}"}), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_EQ(
      git(d, {"log", "-1", "--format=%an <%ae>|%cn <%ce>", "main"}),
      "kelvane <kelvane@users.noreply.github.com>|kelvane <kelvane@users.noreply.github.com>");
  std::string msg = git(d, {"log", "-1", "--format=%B", "main"});
  EXPECT_THAT(msg, StartsWith("begin web\n\nkelvane writes this commit when it registers a repo"));
  EXPECT_THAT(msg, HasSubstr("It carries no files."));
}

TEST_F(BareRepoTest, SeedWithoutTheDefaultBranchKeepsTheError) {
  githubRepo("acme", "web-app", {"a", "b", "c", "d", "e", "f", "g"});
  ASSERT_TRUE(bare_->createBareRepo(ctx_, web_));
  auto s = bare_->fetchSeed(ctx_, web_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "https://github.com/acme/web-app.git has no main, only a, b, c, d, e and 2 more");
  EXPECT_EQ(bare_->seedError("web"), s.error().message());
  EXPECT_EQ(state(web_), core::kRepoEmpty);

  // Once the branch exists upstream, the next seeding succeeds and clears the error.
  fs::path work = tmp_ / "work-acme-web-app";
  git(work, {"push", "-q", (github_ / "acme" / "web-app.git").string(), "HEAD:refs/heads/main"});
  ASSERT_TRUE(bare_->fetchSeed(ctx_, web_));
  EXPECT_EQ(bare_->seedError("web"), "");
  EXPECT_EQ(state(web_), core::kRepoReady);
}

TEST_F(BareRepoTest, SeedOfAnUnreachableMirrorNamesIt) {
  ASSERT_TRUE(bare_->createBareRepo(ctx_, web_));
  auto s = bare_->fetchSeed(ctx_, web_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              StartsWith("reading https://github.com/acme/web-app.git: git ls-remote --heads "
                         "origin: exit status 128: "));
  EXPECT_EQ(bare_->seedError("web"), s.error().message());
}

TEST_F(BareRepoTest, APushedRepoIsNeverSeeded) {
  githubRepo("acme", "web-app", {"main"});
  for (std::string origin : {"push", "bootstrap"}) {
    RepoConfig repo = web_;
    repo.Origin = origin;
    repo.Slug = origin;
    ASSERT_TRUE(bare_->createBareRepo(ctx_, repo));
    bare_->recordSeed(repo.Slug, fail("old"));
    EXPECT_TRUE(bare_->fetchSeed(ctx_, repo));
    EXPECT_EQ(state(repo), core::kRepoEmpty) << origin;
    EXPECT_EQ(bare_->seedError(repo.Slug), "old") << "untouched";
  }
}

TEST_F(BareRepoTest, SeedOfAReadyRepoDoesNothingAndClearsTheOldError) {
  ASSERT_TRUE(bare_->createBareRepo(ctx_, web_));
  ASSERT_TRUE(bare_->rootCommit(ctx_, web_));
  std::string tip = git(dir("web"), {"rev-parse", "main"});
  bare_->recordSeed("web", fail("earlier failure"));
  // No mirror exists: asking it would fail.
  ASSERT_TRUE(bare_->fetchSeed(ctx_, web_));
  EXPECT_EQ(bare_->seedError("web"), "");
  EXPECT_EQ(git(dir("web"), {"rev-parse", "main"}), tip);
}

TEST_F(BareRepoTest, RootCommitKeepsABranchThatAppeared) {
  ASSERT_TRUE(bare_->createBareRepo(ctx_, web_));
  ASSERT_TRUE(bare_->rootCommit(ctx_, web_));
  std::string tip = git(dir("web"), {"rev-parse", "main"});
  auto s = bare_->rootCommit(ctx_, web_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("pointing main at the root commit: git update-ref"));
  EXPECT_EQ(git(dir("web"), {"rev-parse", "main"}), tip);
}

TEST(RemoteHeads, KeepsBranchNamesOnly) {
  std::string out =
      "0123\trefs/heads/main\n"
      "  4567\trefs/heads/feature/x  \n"
      "89ab\trefs/tags/v1\n"
      "no tab here\n"
      "\n"
      "cdef\trefs/heads/last";
  EXPECT_THAT(remoteHeads(out), ElementsAre("main", "feature/x", "last"));
  EXPECT_THAT(remoteHeads(""), IsEmpty());
}

TEST(SomeOf, NamesFiveAndCountsTheRest) {
  EXPECT_EQ(someOf({}), "");
  EXPECT_EQ(someOf({"a"}), "a");
  EXPECT_EQ(someOf({"a", "b", "c", "d", "e"}), "a, b, c, d, e");
  EXPECT_EQ(someOf({"a", "b", "c", "d", "e", "f"}), "a, b, c, d, e and 1 more");
  EXPECT_EQ(someOf({"a", "b", "c", "d", "e", "f", "g"}), "a, b, c, d, e and 2 more");
}

}  // namespace
}  // namespace kelvane::farmer::repos
