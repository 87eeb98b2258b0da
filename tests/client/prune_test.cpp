// prune: worktrees and branches of merged and closed changes go, and nothing that would lose
// work; checkout mentions prune once they pile up.
#include <filesystem>

#include "base/text.h"
#include "client_fixture.h"

namespace kelvane::client::testing {
namespace {

namespace fs = std::filesystem;

class Prune : public ClientFixture {
 protected:
  Prune() {
    clone_ = farmerRepo("app");
    storeToken("tok-ann");
    writeFile(clone_ + "/.env", "SECRET=1\n");
  }

  // A new change checked out in a worktree of its own, as `kelvane checkout` makes it.
  std::string checkout() {
    Ran r = kelvane({"checkout"}, clone_);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::string(trimSpace(r.out));
  }
  std::string path(const std::string& id) { return home_ + "/.worktrees/app/" + id; }
  bool hasBranch(const std::string& b) {
    return gitStatus(clone_, {"rev-parse", "--verify", "-q", "refs/heads/" + b}) == 0;
  }
  void setChange(const std::string& id, const std::string& status, const std::string& head = "") {
    std::lock_guard lock(farmer_.mu());
    core::Change* c = farmer_.find(id);
    ASSERT_NE(c, nullptr) << id;
    c->Status = status;
    if (!head.empty()) c->Head = head;
  }
  // Commits in the worktree and pushes the change's branch; the farmer's head follows. The
  // remote-tracking branch goes, as a fetch --prune would drop it once the merge deleted it.
  std::string pushed(const std::string& id) {
    std::string sha = commit(path(id), id + ".txt", "work\n");
    git(path(id), {"push", "-q", "origin", id});
    git(clone_, {"update-ref", "-d", "refs/remotes/origin/" + id});
    std::lock_guard lock(farmer_.mu());
    farmer_.find(id)->Head = sha;
    return sha;
  }

  std::string clone_;
};

TEST_F(Prune, RemovesOnlyWhatNothingIsLostWith) {
  for (int i = 1; i <= 5; i++) ASSERT_EQ(checkout(), path("APP-" + std::to_string(i)));
  pushed("APP-1");
  setChange("APP-1", "merged");  // pushed, merged: goes
  setChange("APP-2", "closed");  // never pushed: goes
  setChange("APP-3", "merged");  // an untracked file in its worktree: stays
  writeFile(path("APP-3") + "/notes.txt", "mine\n");
  pushed("APP-4");  // a commit the farmer never got: stays
  commit(path("APP-4"), "more.txt", "more\n");
  setChange("APP-4", "merged");
  // APP-5 is open: stays. APP-6 is a closed change with a branch and no worktree: goes. APP-20
  // is a branch the farmer knows no change of: stays.
  addChange({.Num = 6, .Status = "closed"});
  git(clone_, {"branch", "APP-6"});
  git(clone_, {"branch", "APP-20"});

  // Without a terminal it asks nobody, so it removes nothing.
  Ran r = kelvane({"prune"}, clone_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "kelvane prune asks before it removes anything, and standard input is not a terminal; "
            "pass --yes to remove without asking, or --dry-run to see what it would remove\n");

  // From APP-2's own worktree, that one stays.
  r = kelvane({"prune", "--dry-run"}, path("APP-2"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "keeping APP-2 (closed): you are in its worktree\n"
            "keeping APP-3 (merged): " +
                path("APP-3") +
                " has uncommitted changes\n"
                "keeping APP-4 (merged): it has commits the farmer does not have\n"
                "would remove:\n"
                "  APP-1 (merged): worktree " +
                path("APP-1") +
                ", branch APP-1\n"
                "  APP-6 (closed): branch APP-6\n");
  EXPECT_TRUE(fs::exists(path("APP-1")));
  EXPECT_TRUE(hasBranch("APP-6"));

  r = kelvane({"prune", "--yes"}, clone_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("removed APP-2 (closed): worktree " + path("APP-2") + ", branch APP-2\n"),
            std::string::npos)
      << r.err;
  struct Left {
    std::string id;
    bool worktree, branch;
  };
  const Left left[] = {{"APP-1", false, false}, {"APP-2", false, false}, {"APP-3", true, true},
                       {"APP-4", true, true},   {"APP-5", true, true},   {"APP-6", false, false},
                       {"APP-20", false, true}};
  for (const Left& l : left) {
    EXPECT_EQ(fs::exists(path(l.id)), l.worktree) << l.id;
    EXPECT_EQ(hasBranch(l.id), l.branch) << l.id;
  }
  EXPECT_EQ(readFile(clone_ + "/.env"), "SECRET=1\n");
  EXPECT_EQ(readFile(path("APP-3") + "/notes.txt"), "mine\n");

  r = kelvane({"prune", "--yes"}, clone_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("nothing to prune\n")) << r.err;
}

TEST_F(Prune, AsksOnATerminal) {
  checkout();
  setChange("APP-1", "closed");
  const std::string question = "remove them? [y/N] ";
  struct Case {
    std::string answer;
    bool removed;
  };
  for (const Case& c : {Case{"\n", false}, Case{"no\n", false}, Case{"y\n", true}}) {
    Ran r = onTerminal({"prune"}, {{question, c.answer}}, clone_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  APP-1 (closed): worktree " + path("APP-1") + ", branch APP-1"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(!fs::exists(path("APP-1")), c.removed) << quote(c.answer);
    EXPECT_EQ(!hasBranch("APP-1"), c.removed) << quote(c.answer);
  }
}

TEST_F(Prune, Refusals) {
  git(home_, {"config", "--global", "kelvane.url", farmer_.url()});
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"prune", "--yes"},
       home_,
       1,
       "no repo; run kelvane prune inside a clone of a farmer repo\n"},
      {{"prune", "--yes", "APP-1"}, clone_, 2, "usage: kelvane prune [--yes] [--dry-run]\n"},
  };
  for (const Case& c : cases) {
    Ran r = kelvane(c.args, c.dir);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // A farmer that cannot say: nothing is removed on a guess.
  checkout();
  setChange("APP-1", "merged");
  farmer_.intercept = [](const Seen& s) -> std::optional<Answer> {
    if (s.path != "/api/changes/APP-1") return std::nullopt;
    return Answer{.status = 500, .contentType = "text/plain", .body = "database is down\n"};
  };
  Ran r = kelvane({"prune", "--yes"}, clone_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "/api/changes/APP-1: database is down\n");
  EXPECT_TRUE(fs::exists(path("APP-1")));
}

TEST_F(Prune, CheckoutMentionsItOnceWorktreesPileUp) {
  const std::string hint =
      "hint: 3 worktrees of merged or closed changes; `kelvane prune` removes them\n";
  for (int i = 1; i <= 3; i++) checkout();
  setChange("APP-1", "merged");
  setChange("APP-2", "closed");
  Ran r = kelvane({"checkout"}, clone_);  // two finished, two open: no hint
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("hint:"), std::string::npos) << r.err;
  setChange("APP-3", "merged");
  r = kelvane({"checkout"}, clone_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, path("APP-5") + "\n");
  EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
  r = kelvane({"prune", "--yes"}, clone_);
  ASSERT_EQ(r.status, 0) << r.err;
  r = kelvane({"checkout", "APP-4"}, clone_);
  EXPECT_EQ(r.err, "worktree reused APP-4 (" + path("APP-4") + ")\n");
}

}  // namespace
}  // namespace kelvane::client::testing
