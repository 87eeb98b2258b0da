// The page streams over real HTTP: /wake and /live-stream/, with the mirror of assignments set by
// the test instead of the database, and a job that ends while it is queued.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "boxes_db_fixture.h"
#include "farmer/live/page_streams.h"

namespace kelvane::farmer::testing {
namespace {

ServedFarmer streamsFarmer(Config cfg) { return ServedFarmer(std::move(cfg), true); }

TEST(WakeStream, KeepAlivesWhileNothingHappensAndOneWakePerSignal) {
  Config cfg = testConfig();
  cfg.timing.keepAlive = 300ms;
  auto s = streamsFarmer(std::move(cfg));
  Conn c(s.port());
  c.send(getRequest("/wake"));
  auto head = c.read(2s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->headers.get("Cache-Control"), "no-cache, no-store, no-transform");
  EXPECT_EQ(head->headers.get("X-Accel-Buffering"), "no");

  // Nothing before the first period has passed, then a keep-alive each period.
  std::string got = c.readUntil(": keepalive\n\n", 100ms);
  EXPECT_EQ(got, "") << "a keep-alive before its time";
  auto start = Clock::now();
  while (got.find(": keepalive\n\n", got.find(": keepalive\n\n") + 1) == std::string::npos &&
         Clock::now() - start < 10s) {
    got += c.readUntil(": keepalive\n\n", 1s);
  }
  size_t first = got.find(": keepalive\n\n");
  ASSERT_NE(first, std::string::npos) << got;
  EXPECT_NE(got.find(": keepalive\n\n", first + 1), std::string::npos) << got;
  EXPECT_EQ(got.find("wake"), std::string::npos) << got;

  s.farmer().wakes().wakeStateSubscribers();
  got = c.readUntil("event: wake\ndata:\n\n", 2s);
  EXPECT_NE(got.find("event: wake\ndata:\n\n"), std::string::npos) << got;
}

TEST(LiveStream, AMalformedJobIs400) {
  auto s = streamsFarmer(testConfig());
  auto r = http::testing::roundTrip(s.port(), "GET", "/live-stream/web/xyz/test");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "bad job: non-hex char in commit hash\n");
}

// A chunk sent by a box as /box-livesend does.
std::string chunk(const core::Job& j, std::string_view data, bool done) {
  std::vector<std::pair<std::string, std::string>> h = {
      {"Box-ID", "box1"}, {"Job-Repo", j.Repo}, {"Job-SHA", j.SHA},
      {"Job-Dir", j.Dir}, {"Job-Name", j.Name}, {"Content-Type", "text/plain; charset=utf-8"}};
  if (done) h.emplace_back("X-Done", "1");
  return boxRequest("/box-livesend", data, kBoxToken, h);
}

TEST(LiveStream, OutputTravelsFromTheBoxToTheViewer) {
  auto s = streamsFarmer(testConfig());
  core::Job job = testJob();
  assign(s.farmer(), "box1", job);

  Conn viewer(s.port());
  viewer.send(getRequest("/live-stream/web/" + std::string(kSHA) + "/test"));
  ASSERT_TRUE(viewer.read(2s, true));

  // The box's live poller learns that somebody watches.
  Conn poll(s.port());
  poll.send(boxRequest("/box-livepoll", "{\"ID\":\"box1\"}"));
  auto r = poll.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, jobJSON(job) + "\n");

  Conn box(s.port());
  box.send(chunk(job, "line 1\nline <2> & \xc3", false));
  r = box.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::string got = viewer.readUntil("\n\n", 2s);
  EXPECT_NE(got.find("data: \"line 1\\nline \\u003c2\\u003e \\u0026 \"\n\n"), std::string::npos)
      << got;

  // The rest of the cut character comes with the last chunk.
  box.send(chunk(job, "\xa9 end", true));
  r = box.read(5s);
  ASSERT_TRUE(r);
  got = viewer.readUntil("event: done\ndata:\n\n", 2s);
  EXPECT_NE(got.find("data: \"\xc3\xa9 end\"\n\n"), std::string::npos) << got;
  EXPECT_NE(got.find("event: done\ndata:\n\n"), std::string::npos) << got;
  EXPECT_TRUE(s.waitActive(0));
}

TEST(LiveStream, ASecondViewerOfTheSameJobIsTurnedAway) {
  auto s = streamsFarmer(testConfig());
  assign(s.farmer(), "box1", testJob());
  std::string path = "/live-stream/web/" + std::string(kSHA) + "/test";
  Conn first(s.port());
  first.send(getRequest(path));
  ASSERT_TRUE(first.read(2s, true));
  ASSERT_TRUE(s.waitActive(1));
  // The box hears of the first viewer only once that viewer holds the stream.
  Conn poll(s.port());
  poll.send(boxRequest("/box-livepoll", "{\"ID\":\"box1\"}"));
  auto polled = poll.read(5s);
  ASSERT_TRUE(polled);
  ASSERT_EQ(polled->body, jobJSON(testJob()) + "\n");

  Conn second(s.port());
  second.send(getRequest(path));
  auto r = second.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data: \"fetching output: already watching\\n\"\n\nevent: done\ndata:\n\n");
}

TEST(LiveStream, InQueueUntilABoxTakesTheJob) {
  Config cfg = testConfig();
  cfg.timing.keepAlive = 100ms;
  auto s = streamsFarmer(std::move(cfg));
  Conn viewer(s.port());
  viewer.send(getRequest("/live-stream/web/" + std::string(kSHA) + "/test"));
  ASSERT_TRUE(viewer.read(2s, true));
  std::string got = viewer.readUntil(": keepalive\n\n", 2s);
  EXPECT_NE(got.find("data: \"in queue\\n\"\n\n"), std::string::npos) << got;
  EXPECT_NE(got.find(": keepalive\n\n"), std::string::npos) << got;

  assign(s.farmer(), "box1", testJob());
  s.farmer().wakes().wakeStateSubscribers();
  Conn poll(s.port());
  poll.send(boxRequest("/box-livepoll", "{\"ID\":\"box1\"}"));
  auto r = poll.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, jobJSON(testJob()) + "\n");

  // Mid-stream, a viewer who leaves frees its thread and lets the box go.
  Conn box(s.port());
  box.send(chunk(testJob(), "x", false));
  ASSERT_TRUE(box.read(5s));
  ASSERT_EQ(s.active(), 1);
  viewer.close();
  EXPECT_TRUE(s.waitActive(0, 10s));
  box.send(chunk(testJob(), "after", false));
  r = box.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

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
