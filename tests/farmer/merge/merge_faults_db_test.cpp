// Merges under attack: the same change merged twice (at once, and again from a stale read),
// the base branch moving while a merge runs, the database going away half-way, pushes to the
// change during a merge and after a crash, marks of a cut-off merge that a merge did not write,
// and cut-off merges finished by the farmer itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "farmer/changes/gate.h"
#include "merge_fixture.h"

namespace kelvane::farmer::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The merge's database, which can be switched off.
class SwitchedDb : public db::Querier {
 public:
  explicit SwitchedDb(db::Querier& db) : db_(db) {}
  Result<db::Rows> query(const Context& ctx, std::string_view sql,
                         const db::Params& params) override {
    if (down) return fail("connection refused");
    return db_.query(ctx, sql, params);
  }
  Status execScript(const Context& ctx, std::string_view sql) override {
    if (down) return fail("connection refused");
    return db_.execScript(ctx, sql);
  }
  std::atomic<bool> down = false;

 private:
  db::Querier& db_;
};

class MergeFaultsDb : public MergeTest {
 protected:
  int64_t commitsSince(const std::string& slug, const std::string& from) {
    return std::stoll(git(repoDir(slug), {"rev-list", "--count", from + "..main"}));
  }
  std::string parentOf(const std::string& slug, const std::string& rev) {
    return git(repoDir(slug), {"log", "-1", "--format=%P", rev});
  }
  std::string treeOf(const std::string& slug, const std::string& rev) {
    return git(repoDir(slug), {"rev-parse", rev + "^{tree}"});
  }
  std::string ref(const std::string& slug, const std::string& name) {
    return gitOk(repoDir(slug), {"rev-parse", "-q", "--verify", name})
               ? git(repoDir(slug), {"rev-parse", name})
               : "";
  }
  // A push to the change's branch as the push intake takes it: the commit on the branch, then
  // the change's head moved to it; its checks expected and never run, so it is red.
  std::string pushTo(const core::Change& c, const std::string& file) {
    std::string sha = commit(c.Repo, c.Branch, "pushed\n", {{file, "pushed\n"}});
    auto moved = store_->setChangeHead(ctx_, c.Repo, c.Branch, sha);
    EXPECT_TRUE(moved) << moved.error().message();
    run("upsert_check_expectation", {c.Repo, sha, int64_t{1}});
    return sha;
  }
};

struct Died {};

// Runs merge with a failpoint that kills it (nothing after runs, not even a rollback) as step
// begins; whether it got there.
bool dieAt(merge::Merger& merger, std::string_view at, const std::function<void()>& merge) {
  bool died = false;
  merger.setFailpoint([&](std::string_view step) -> Status {
    if (step == at) {
      died = true;
      throw Died{};
    }
    return {};
  });
  try {
    merge();
  } catch (const Died&) {
  }
  merger.setFailpoint({});
  return died;
}

// Refs a pusher could once write, set to pass for the mark of a merge cut off after the base
// branch moved: the merge checks the change as any other, refuses the red one and writes
// nothing. (The hooks now refuse such pushes; the merge trusts the marks no further than it can
// check them.)
TEST_F(MergeFaultsDb, ForgedResumeMarksAreNotTrusted) {
  addRepo("web");
  struct Case {
    std::string name;
    std::function<void(const core::Change&)> forge;
  };
  const Case cases[] = {
      {"squash ref at the base tip",
       [&](const core::Change& c) {
         git(repoDir("web"), {"update-ref", merge::squashRef(c.Num), "refs/heads/main"});
       }},
      {"squash and archive refs at the base tip",
       [&](const core::Change& c) {
         git(repoDir("web"), {"update-ref", merge::squashRef(c.Num), "refs/heads/main"});
         git(repoDir("web"), {"update-ref", merge::archiveRef(c.Num), "refs/heads/main"});
       }},
      {"archive ref at the change's red head",
       [&](const core::Change& c) {
         git(repoDir("web"), {"update-ref", merge::squashRef(c.Num), "refs/heads/main"});
         git(repoDir("web"), {"update-ref", merge::archiveRef(c.Num), c.Head});
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    core::Change c = openChange("web", std::nullopt, {{{"f" + std::to_string(clock_), "x\n"}}});
    run("upsert_check_expectation", {c.Repo, c.Head, int64_t{1}});  // expects a check: red
    tc.forge(c);
    const std::string old = tip("web", "main");
    auto merged = merge(c);
    ASSERT_FALSE(merged);
    EXPECT_TRUE(is(merged.error(), changes::errNotGreen)) << merged.error().message();
    EXPECT_EQ(tip("web", "main"), old);
    EXPECT_EQ(reread(c).Status, "in progress");
    EXPECT_EQ(tip("web", c.Branch), c.Head);
  }
}

// A push to the change's branch while its merge runs is not part of the merge: the head read
// under the lock is squashed and recorded, the pushed commit stays on its branch, and the
// pusher is told.
TEST_F(MergeFaultsDb, PushDuringTheMerge) {
  addRepo("web");
  for (std::string_view at : {merge::kStepBackup, merge::kStepMoveBase, merge::kStepRecord}) {
    SCOPED_TRACE(at);
    const std::string file = "f" + std::to_string(clock_);
    core::Change c = openChange("web", std::nullopt, {{{file, "x\n"}}});
    const std::string old = tip("web", "main");
    std::string pushed, note;
    merger_->setFailpoint([&](std::string_view step) -> Status {
      if (step == at) {
        pushed = pushTo(c, "late");
        note = merge::pushDuringMergeNote(c.Repo, c.Num);
      }
      return {};
    });
    auto merged = merge(c);
    merger_->setFailpoint({});
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(note, "kelvane: " + c.ID +
                        " is being merged as it was checked; this push is not part of the merge\n");
    EXPECT_EQ(merge::pushDuringMergeNote(c.Repo, c.Num), "");
    core::Change now = reread(c);
    EXPECT_EQ(now.Status, "merged");
    EXPECT_EQ(now.Head, c.Head);
    EXPECT_EQ(merged->Head, c.Head);
    EXPECT_EQ(now.MergeSHA, tip("web", "main"));
    EXPECT_EQ(parentOf("web", "main"), old);
    EXPECT_FALSE(gitOk(repoDir("web"), {"cat-file", "-e", "main:late"}));
    EXPECT_EQ(tip("web", c.Branch), pushed);
  }
}

// Killed as it records, then a red commit pushed, then the merge run again (or finished by the
// farmer): the merge recorded is of the head that was squashed, never of the pushed one.
TEST_F(MergeFaultsDb, CrashAtRecordThenPush) {
  addRepo("web");
  for (bool byFarmer : {false, true}) {
    SCOPED_TRACE(byFarmer ? "finished by the farmer" : "run again");
    core::Change c = openChange("web", std::nullopt, {{{"f" + std::to_string(clock_), "x\n"}}});
    const std::string old = tip("web", "main");
    ASSERT_TRUE(dieAt(*merger_, merge::kStepRecord, [&] { (void)merge(c); }));
    const std::string squash = tip("web", "main");
    const std::string pushed = pushTo(c, "late");
    ASSERT_EQ(reread(c).Head, pushed);

    if (byFarmer) {
      auto s = merger_->resumeCutOff(ctx_);
      ASSERT_TRUE(s) << s.error().message();
    } else {
      auto merged = merge(reread(c));
      ASSERT_TRUE(merged) << merged.error().message();
    }
    core::Change now = reread(c);
    EXPECT_EQ(now.Status, "merged");
    EXPECT_EQ(now.Head, c.Head);
    EXPECT_EQ(now.MergeSHA, squash);
    EXPECT_EQ(tip("web", "main"), squash);
    EXPECT_EQ(parentOf("web", squash), old);
    EXPECT_EQ(tip("web", c.Branch), pushed);
  }
}

// The farmer finishes merges cut off after the base branch moved by itself, and only those: a
// change cut off before the move, and the last merged change whose squash ref is still the
// tip, stay as they are. With the database away it fails, to be run again.
TEST_F(MergeFaultsDb, CutOffMergesFinishedByTheFarmer) {
  addRepo("web");
  addMirroredRepo("gh");
  SwitchedDb db(pool());
  merge::Merger merger(
      {.db = db, .registry = registry_, .git = *git_, .changes = *store_, .bundles = *bundles_});
  for (const std::string slug : {"web", "gh"}) {
    for (std::string_view at : {merge::kStepPushMirror, merge::kStepRecord}) {
      if (slug == "web" && at == merge::kStepPushMirror) continue;
      SCOPED_TRACE(slug + " " + std::string(at));
      core::Change before =
          openChange(slug, std::nullopt, {{{"b" + std::to_string(clock_), "x\n"}}});
      ASSERT_TRUE(
          dieAt(merger, merge::kStepMoveBase, [&] { (void)merger.mergeChange(ctx_, before, {}); }));
      core::Change c = openChange(slug, std::nullopt, {{{"f" + std::to_string(clock_), "x\n"}}});
      const std::string old = tip(slug, "main");
      ASSERT_TRUE(dieAt(merger, at, [&] { (void)merger.mergeChange(ctx_, c, {}); }));
      const std::string squash = tip(slug, "main");
      ASSERT_NE(squash, old);

      db.down = true;
      EXPECT_FALSE(merger.resumeCutOff(ctx_));
      db.down = false;
      EXPECT_EQ(reread(c).Status, "in progress");
      EXPECT_EQ(tip(slug, "main"), squash);

      auto s = merger.resumeCutOff(ctx_);
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(reread(c).Status, "merged");
      EXPECT_EQ(reread(c).MergeSHA, squash);
      EXPECT_EQ(tip(slug, "main"), squash);
      EXPECT_EQ(parentOf(slug, squash), old);
      EXPECT_EQ(ref(slug, "refs/heads/" + c.Branch), "");
      if (slug == "gh") {
        EXPECT_EQ(mirrorTip(), squash);
      }
      EXPECT_EQ(reread(before).Status, "in progress");

      // Nothing left to finish: a second run changes nothing.
      const std::string state = everything(slug);
      ASSERT_TRUE(merger.resumeCutOff(ctx_));
      EXPECT_EQ(everything(slug), state);
      ASSERT_TRUE(store_->updateChange(ctx_, slug, before.Num, {.Status = std::string("closed")}));
    }
  }
}

// A merge finished while another request waited with its own (now stale) reading of the
// change: the second one is refused, and above all never rolls the first one back, even when
// the merged branch could not be deleted.
TEST_F(MergeFaultsDb, SameChangeTwice) {
  addRepo("web");
  core::Change c = openChange("web", std::nullopt, {{{"a", "a\n"}}});
  const std::string old = tip("web", "main");
  merger_->setFailpoint([](std::string_view step) -> Status {
    if (step == merge::kStepDeleteBranch) return fail("branch kept");
    return {};
  });
  auto first = merge(c);
  ASSERT_TRUE(first) << first.error().message();
  auto second = merge(c);  // c still says "in progress"
  merger_->setFailpoint({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), c.ID + " is merged, not open");
  EXPECT_EQ(tip("web", "main"), first->MergeSHA);
  EXPECT_EQ(commitsSince("web", old), 1);
  EXPECT_EQ(reread(c).Status, "merged");

  // Two at once: one merges, the other is refused.
  core::Change d = openChange("web", std::nullopt, {{{"b", "b\n"}}});
  const std::string before = tip("web", "main");
  Result<core::Change> r1, r2;
  std::thread t1([&] { r1 = merge(d); });
  std::thread t2([&] { r2 = merge(d); });
  t1.join();
  t2.join();
  EXPECT_NE(bool(r1), bool(r2));
  const auto& lost = r1 ? r2 : r1;
  EXPECT_EQ(lost.error().message(), d.ID + " is merged, not open");
  EXPECT_EQ(commitsSince("web", before), 1);
  EXPECT_EQ(reread(d).Status, "merged");
}

// Someone pushes to the base branch while the merge runs: the base branch is moved only from
// the tip the merge was made on, so the push is kept, the merge fails, and run again it lands
// on top of the push.
TEST_F(MergeFaultsDb, BaseMovedMeanwhile) {
  addRepo("web");
  for (std::string_view at : {merge::kStepMergeTree, merge::kStepBackup, merge::kStepMoveBase}) {
    SCOPED_TRACE(at);
    core::Change c = openChange("web", std::nullopt, {{{"f" + std::to_string(clock_), "x\n"}}});
    std::string pushed;
    merger_->setFailpoint([&](std::string_view step) -> Status {
      if (step == at)
        pushed = commit("web", "main", "pushed\n", {{"p" + std::to_string(clock_), "p\n"}});
      return {};
    });
    auto merged = merge(c);
    merger_->setFailpoint({});
    ASSERT_FALSE(merged);
    EXPECT_THAT(merged.error().message(), StartsWith("updating main: "));
    EXPECT_EQ(tip("web", "main"), pushed);
    EXPECT_EQ(reread(c).Status, "in progress");

    auto again = merge(c);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(parentOf("web", again->MergeSHA), pushed);
    EXPECT_EQ(commitsSince("web", pushed), 1);
  }
}

// The farmer dies as a step begins: nothing after it runs, not even a rollback (the failpoint
// throws past every handler). Running the merge again from what is left lands exactly one squash
// commit, on the mirror too, or says the change is merged when the death came after recording.

TEST_F(MergeFaultsDb, DiesAtEachStep) {
  addRepo("web");
  addMirroredRepo("gh");
  const std::string_view steps[] = {
      merge::kStepLocked,       merge::kStepMergeTree, merge::kStepCommitTree, merge::kStepBackup,
      merge::kStepArchive,      merge::kStepMoveBase,  merge::kStepPushMirror, merge::kStepRecord,
      merge::kStepDeleteBranch, merge::kStepAudit};
  for (const std::string slug : {"web", "gh"}) {
    for (std::string_view at : steps) {
      SCOPED_TRACE(slug + " " + std::string(at));
      core::Change c = openChange(slug, std::nullopt, {{{"f" + std::to_string(clock_), "x\n"}}});
      const std::string old = tip(slug, "main");
      bool died = false;
      merger_->setFailpoint([&](std::string_view step) -> Status {
        if (step == at) {
          died = true;
          throw Died{};
        }
        return {};
      });
      try {
        (void)merge(c);
      } catch (const Died&) {
      }
      merger_->setFailpoint({});
      if (!died) {  // the mirror push of a repo that has no mirror
        ASSERT_EQ(at, merge::kStepPushMirror);
        ASSERT_EQ(slug, "web");
        continue;
      }
      const bool recorded = at == merge::kStepDeleteBranch || at == merge::kStepAudit;
      EXPECT_EQ(reread(c).Status, recorded ? "merged" : "in progress");

      auto again = merge(c);
      if (recorded) {
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), c.ID + " is merged, not open");
      } else {
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->MergeSHA, tip(slug, "main"));
      }
      EXPECT_EQ(commitsSince(slug, old), 1);
      EXPECT_EQ(parentOf(slug, "main"), old);
      if (slug == "gh") {
        EXPECT_EQ(mirrorTip(), tip(slug, "main"));
      }
    }
  }
}

// The database goes away at a step and comes back: before the merge is recorded the base
// branch goes back and the merge runs again to one squash commit; after, the merge stands and
// only its audit record is lost (and logged).
TEST_F(MergeFaultsDb, DatabaseDownMidMerge) {
  addRepo("web");
  SwitchedDb db(pool());
  merge::Merger merger(
      {.db = db, .registry = registry_, .git = *git_, .changes = *store_, .bundles = *bundles_});
  struct Case {
    std::string_view at;
    bool merged;
  };
  for (const Case& tc : {Case{merge::kStepMergeTree, false}, Case{merge::kStepMoveBase, false},
                         Case{merge::kStepRecord, false}, Case{merge::kStepDeleteBranch, true}}) {
    SCOPED_TRACE(tc.at);
    core::Change c = openChange("web", std::nullopt, {{{"f" + std::to_string(clock_), "x\n"}}});
    const std::string old = tip("web", "main");
    const int64_t audits = count("SELECT 1 FROM audit_event");
    merger.setFailpoint([&](std::string_view step) -> Status {
      if (step == tc.at) db.down = true;
      return {};
    });
    CapturedLog log;
    auto merged = merger.mergeChange(ctx_, c, {});
    db.down = false;
    merger.setFailpoint({});
    if (tc.merged) {
      ASSERT_TRUE(merged) << merged.error().message();
      EXPECT_EQ(tip("web", "main"), merged->MergeSHA);
      EXPECT_EQ(count("SELECT 1 FROM audit_event"), audits);
      EXPECT_THAT(log.text(), HasSubstr("connection refused"));
      continue;
    }
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), "recording merge: connection refused");
    EXPECT_EQ(tip("web", "main"), old);
    EXPECT_EQ(reread(c).Status, "in progress");

    auto again = merger.mergeChange(ctx_, c, {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(commitsSince("web", old), 1);
    EXPECT_EQ(reread(c).MergeSHA, tip("web", "main"));
  }
}

}  // namespace
}  // namespace kelvane::farmer::testing
