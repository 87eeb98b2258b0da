// Merges under attack: the same change merged twice (at once, and again from a stale read),
// the base branch moving while a merge runs, and the database going away half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "merge_fixture.h"

namespace kelvane::farmer::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class MergeFaultsDb : public MergeTest {
 protected:
  int64_t commitsSince(const std::string& slug, const std::string& from) {
    return std::stoll(git(repoDir(slug), {"rev-list", "--count", from + "..main"}));
  }
  std::string parentOf(const std::string& slug, const std::string& rev) {
    return git(repoDir(slug), {"log", "-1", "--format=%P", rev});
  }
};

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
struct Died {};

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
