// The sweepers against PostgreSQL: silent boxes and old outputs.
#include "boxes_db_fixture.h"
#include "farmer/jobs/runs.h"
#include "farmer/sweepers/old_outputs.h"
#include "farmer/sweepers/stale_boxes.h"

namespace kelvane::farmer::testing {
namespace {

// Moves timestamps into the past with plain SQL instead of waiting, runs a sweeper and checks
// which rows are left. A box silent for longer than the limit goes and its job passes to a free
// box, while an old output goes but its result stays.
TEST_F(BoxesDb, SilentBoxesAreSweptAndTheirJobsGoToAnother) {
  seedChanges({{1, "a", sha('a')}});
  addBox("b1");
  queue(sha('a'), "/", {"test"});
  ASSERT_EQ(assignments().count("b1"), 1u);
  addBox("b2");

  // Nobody stale: the sweep writes nothing.
  EXPECT_TRUE(
      notified([&] { ASSERT_TRUE(sweepers::sweepStaleBoxes(ctx_, pool(), "30s")); }).empty());

  // One second past the 30 second limit. b2 was added just now, so it survives and is free to take
  // the job.
  must("UPDATE box SET last_seen_at = now() - interval '31 seconds' WHERE id = 'b1'");
  ASSERT_TRUE(sweepers::sweepStaleBoxes(ctx_, pool(), "30s"));
  EXPECT_EQ(count("SELECT 1 FROM box WHERE id = 'b1'"), 0);
  EXPECT_EQ(assignments().count("b2"), 1u);
}

TEST_F(BoxesDb, OutputsOlderThanThirtyDaysAreDeleted) {
  seedChanges({{1, "a", sha('a')}});
  addBox("b1");
  queue(sha('a'), "/", {"old", "new"});
  for (const char* name : {"old", "new"}) {
    core::BoxJobUpdateReq req{.Job = job(sha('a'), name), .Status = "success", .Output = "out"};
    auto run = jobs::markDone(ctx_, pool(), req);
    ASSERT_TRUE(run && *run);
  }
  // 31 and 29 days lie on either side of the limit. The age is read from the result, not from the
  // output row.
  must("UPDATE result SET created_at = now() - interval '31 days' WHERE name = 'old'");
  must("UPDATE result SET created_at = now() - interval '29 days' WHERE name = 'new'");
  auto n = sweepers::deleteOldOutputs(ctx_, pool());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  auto rows = must("SELECT r.name FROM output o JOIN result r ON r.run_id = o.run_id");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(0), "new");
  // Both results remain, so the history outlives the deleted output.
  EXPECT_EQ(count("SELECT 1 FROM result"), 2);
}

}  // namespace
}  // namespace kelvane::farmer::testing
