// The live stream against PostgreSQL: a job that ends while it is queued.
#include <thread>

#include "boxes_db_fixture.h"

namespace kelvane::farmer::testing {
namespace {

TEST_F(BoxesDb, AViewerOfAJobThatEndsInTheQueueIsToldDone) {
  ServedFarmer s(config(), newPool(), true);
  seedChanges({{1, "a", sha('a')}});
  queue(sha('a'), "/", {"test"});  // no box: it stays queued
  s.farmer().startBackground();
  std::this_thread::sleep_for(200ms);

  Conn viewer(s.port());
  viewer.send(getRequest("/live-stream/web/" + sha('a') + "/test"));
  ASSERT_TRUE(viewer.read(2s, true));
  std::string got = viewer.readUntil("in queue", 2s);
  EXPECT_NE(got.find("data: \"in queue\\n\""), std::string::npos) << got;

  // Withdrawn: the change moves on, the database deletes the job.
  must("UPDATE change SET head = $1 WHERE num = 1", {sha('c')});
  got = viewer.readUntil("event: done\ndata:\n\n", 5s);
  EXPECT_NE(got.find("event: done\ndata:\n\n"), std::string::npos) << got;
  EXPECT_TRUE(s.waitActive(0));
}

}  // namespace
}  // namespace kelvane::farmer::testing
