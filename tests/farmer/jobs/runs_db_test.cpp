// Runs against PostgreSQL: whether a job is still queued.
#include "boxes_db_fixture.h"
#include "farmer/jobs/runs.h"

namespace kelvane::farmer::testing {
namespace {

TEST_F(BoxesDb, JobIsLiveWhileQueued) {
  seedChanges({{1, "a", sha('a')}});
  queue(sha('a'), "/", {"test"});
  EXPECT_EQ(jobs::jobIsLive(ctx_, pool(), job(sha('a'))), true);
  EXPECT_EQ(jobs::jobIsLive(ctx_, pool(), job(sha('a'), "other")), false);
  core::BoxJobUpdateReq req{.Job = job(sha('a')), .Status = "error"};
  ASSERT_TRUE(jobs::markDone(ctx_, pool(), req));
  EXPECT_EQ(jobs::jobIsLive(ctx_, pool(), job(sha('a'))), false);
}

}  // namespace
}  // namespace kelvane::farmer::testing
