// Conflict detection on a real bare repository: the paths, the count beyond ten, and git asked
// again only when the base branch or the change's head moved (git's runs are counted by a
// wrapper first on the PATH).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "changes_fixture.h"
#include "farmer/merge/conflicts.h"

namespace kelvane::farmer::testing {
namespace {

class ConflictsDb : public HostedRepoTest {
 protected:
  void SetUp() override {
    HostedRepoTest::SetUp();
    addRepo("web");
    // Every file the conflicting changes touch, on the base.
    std::vector<FileEdit> files;
    for (int i = 1; i <= 12; ++i) files.push_back({fmt::format("f{:02d}", i), "base\n"});
    commit("web", "main", "files\n", files);
    base_ = tip("web", "main");

    fs::path bin = tmp_ / "bin";
    fs::create_directories(bin);
    std::string realGit = repos::testing::run(tmp_, {"sh", "-c", "command -v git"});
    repos::testing::writeFile(bin / "git",
                              fmt::format("#!/bin/sh\necho \"$*\" >>'{}'\nexec '{}' \"$@\"\n",
                                          (tmp_ / "git-runs").string(), realGit));
    fs::permissions(bin / "git", fs::perms::owner_all);
    oldPath_ = ::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + oldPath_).c_str(), 1);
    conflicts_ = std::make_unique<merge::Conflicts>(*git_);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    HostedRepoTest::TearDown();
  }

  // An open change whose branch rewrites the first n files (conflicting with the base when the
  // base rewrites them too).
  core::Change change(int num, int n, const std::string& text = "theirs\n") {
    std::vector<FileEdit> files;
    for (int i = 1; i <= n; ++i) files.push_back({fmt::format("f{:02d}", i), text});
    if (n == 0) files.push_back({"elsewhere", "x\n"});
    std::string branch = fmt::format("WEB-{}", num);
    std::string head = commit("web", branch, "work\n", files, base_);
    return {.Repo = "web",
            .Num = num,
            .ID = branch,
            .Branch = branch,
            .Head = head,
            .Status = std::string(core::kChangeInProgress)};
  }
  void moveBase(int n) {
    std::vector<FileEdit> files;
    for (int i = 1; i <= n; ++i) files.push_back({fmt::format("f{:02d}", i), "ours\n"});
    files.push_back({"base-moved", std::to_string(++moves_) + "\n"});
    commit("web", "main", "ours\n", files);
  }
  std::optional<core::Conflict> ask(const core::Change& c) {
    auto r = conflicts_->changeConflicts(ctx_, c);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  // How many git runs of this kind since the last call, which forgets them.
  int runs(const std::string& what) {
    std::string log = repos::testing::readFile(tmp_ / "git-runs");
    fs::remove(tmp_ / "git-runs");
    int n = 0;
    for (size_t at = log.find(" " + what + " "); at != std::string::npos;
         at = log.find(" " + what + " ", at + 1)) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<merge::Conflicts> conflicts_;
  std::string base_, oldPath_;
  int moves_ = 0;
};

std::vector<std::string> paths(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("f{:02d}", i));
  return out;
}

TEST_F(ConflictsDb, PathsAndTheRest) {
  core::Change twelve = change(1, 12), ten = change(2, 10), clean = change(3, 0);
  moveBase(12);
  EXPECT_EQ(ask(twelve), (core::Conflict{.Base = "main", .Paths = paths(10), .More = 2}));
  EXPECT_EQ(ask(ten), (core::Conflict{.Base = "main", .Paths = paths(10), .More = 0}));
  EXPECT_EQ(ask(clean), std::nullopt);
}

TEST_F(ConflictsDb, AskedAgainOnlyWhenASideMoves) {
  core::Change c = change(1, 2), clean = change(2, 0);
  moveBase(1);
  runs("");
  EXPECT_EQ(ask(c), (core::Conflict{.Base = "main", .Paths = paths(1)}));
  EXPECT_EQ(ask(clean), std::nullopt);
  EXPECT_EQ(runs("merge-tree"), 2);

  // Nothing moved: one reading of the base per question, no merge, clean answers included.
  EXPECT_EQ(ask(c), (core::Conflict{.Base = "main", .Paths = paths(1)}));
  EXPECT_EQ(ask(clean), std::nullopt);
  EXPECT_EQ(runs("merge-tree"), 0);

  moveBase(2);  // the base moves
  EXPECT_EQ(ask(c), (core::Conflict{.Base = "main", .Paths = paths(2)}));
  EXPECT_EQ(runs("merge-tree"), 1);

  c.Head = commit("web", c.Branch, "fix\n", {{"f01", "ours\n"}, {"f02", "ours\n"}});  // the head
  EXPECT_EQ(ask(c), std::nullopt);
  EXPECT_EQ(ask(c), std::nullopt);
  EXPECT_EQ(runs("merge-tree"), 1);
}

TEST_F(ConflictsDb, ClosedMergedOrHeadlessChangesRunNoGit) {
  core::Change c = change(1, 1);
  moveBase(1);
  ASSERT_TRUE(ask(c));
  EXPECT_EQ(conflicts_->remembered(), 1u);
  runs("");
  core::Change closed = c, merged = c, headless = c;
  closed.Status = core::kChangeClosed;
  merged.Status = core::kChangeMerged;
  headless.Head.clear();
  for (const auto& x : {closed, merged, headless}) EXPECT_EQ(ask(x), std::nullopt);
  EXPECT_EQ(repos::testing::readFile(tmp_ / "git-runs"), "");
  EXPECT_EQ(conflicts_->remembered(), 0u);  // a change no longer open is forgotten
}

TEST_F(ConflictsDb, UnknownHeadFailsAndIsNotRemembered) {
  core::Change c = change(1, 1);
  c.Head = "0123456789abcdef0123456789abcdef01234567";
  auto r = conflicts_->changeConflicts(ctx_, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("git merge-tree --write-tree --name-only ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(conflicts_->remembered(), 0u);
}

TEST_F(ConflictsDb, MemoryIsBounded) {
  conflicts_ = std::make_unique<merge::Conflicts>(*git_, 2);
  core::Change a = change(1, 1), b = change(2, 1), c = change(3, 1);
  moveBase(1);
  ask(a);
  ask(b);
  ask(a);  // a is used more recently than b
  ask(c);  // so b goes
  EXPECT_EQ(conflicts_->remembered(), 2u);
  runs("");
  ask(a);
  ask(c);
  EXPECT_EQ(runs("merge-tree"), 0);
  ask(b);
  EXPECT_EQ(runs("merge-tree"), 1);
}

// Many pages asking at once after the base moved all get the answer for the new base.
TEST_F(ConflictsDb, ManyAtOnce) {
  std::vector<core::Change> changes;
  for (int i = 1; i <= 12; ++i) changes.push_back(change(i, i % 3));
  for (const auto& c : changes) ask(c);
  moveBase(1);
  std::vector<std::optional<core::Conflict>> got(changes.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < changes.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = conflicts_->changeConflicts(ctx_, changes[i]);
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < changes.size(); ++i) {
    std::optional<core::Conflict> want;
    if ((i + 1) % 3 != 0) want = core::Conflict{.Base = "main", .Paths = paths(1)};
    EXPECT_EQ(got[i], want) << changes[i].ID;
  }
}

}  // namespace
}  // namespace kelvane::farmer::testing
