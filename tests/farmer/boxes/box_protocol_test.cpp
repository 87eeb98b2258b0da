// The box endpoints over real HTTP, with the mirror of assignments set by the test instead of the
// database.
#include "farmer/boxes/box_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "farmer_fixture.h"
#include "http/router.h"

namespace kelvane::farmer::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string idleState(std::string_view box) {
  return "{\"ID\":\"" + std::string(box) + "\",\"Job\":{}}";
}

std::string stateJSON(std::string_view box, const core::Job& j) {
  return "{\"ID\":\"" + std::string(box) + "\",\"Job\":" + jobJSON(j) + "}";
}

TEST(BoxProtocol, EveryEndpointWantsTheToken) {
  ServedFarmer s(testConfig());
  for (const char* path :
       {"/box-ping", "/box-longpoll", "/box-runstatus", "/box-livepoll", "/box-livesend"}) {
    for (std::string_view token :
         {std::string_view(), std::string_view("box-secreT"), std::string_view("box-secret2")}) {
      Conn c(s.port());
      c.send(boxRequest(path, "{}", token));
      auto r = c.read();
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 401) << path << " " << token;
      EXPECT_EQ(r->body, "unauthorized\n") << path;
      EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(BoxProtocol, AnEmptyServerTokenLetsNobodyIn) {
  Config cfg = testConfig();
  cfg.boxToken.clear();
  ServedFarmer s(std::move(cfg));
  Conn c(s.port());
  c.send("POST /box-longpoll HTTP/1.1\r\nHost: t\r\nBox-Token: \r\nContent-Length: 2\r\n\r\n{}");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST(BoxProtocol, LongPollAnswersItsOwnStateAfterTheTimeOut) {
  Config cfg = testConfig();
  cfg.timing.longPoll = 300ms;
  ServedFarmer s(std::move(cfg));
  Conn c(s.port());
  c.send(boxRequest("/box-longpoll", idleState("box1")));
  EXPECT_FALSE(c.read(100ms)) << "answered before its time";
  auto r = c.read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            "{\"ID\":\"box1\",\"Job\":{\"Repo\":\"\",\"SHA\":\"\",\"Dir\":\"\",\"Name\":\"\"}}\n");
}

TEST(BoxProtocol, LongPollAnswersAtOnceWhenTheServerKnowsBetter) {
  ServedFarmer s(testConfig());
  assign(s.farmer(), "box1", testJob());
  Conn c(s.port());
  // A box that restarted mid-job thinks it is idle. The poll waits 30 s, so an answer with the
  // server's view (not the box's own) came at once.
  c.send(boxRequest("/box-longpoll", idleState("box1")));
  auto r = c.read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, stateJSON("box1", testJob()) + "\n");

  // And one that still reports a job it lost is told it is idle.
  Conn d(s.port());
  d.send(boxRequest("/box-longpoll", stateJSON("box2", testJob("other"))));
  r = d.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"ID\":\"box2\",\"Job\":{\"Repo\":\"\",\"SHA\":\"\",\"Dir\":\"\",\"Name\":\"\"}}\n");
}

TEST(BoxProtocol, LongPollAnswersWithinMillisecondsOfAnAssignment) {
  ServedFarmer s(testConfig());
  Conn c(s.port());
  c.send(boxRequest("/box-longpoll", idleState("box1")));
  ASSERT_TRUE(s.waitActive(1));
  std::this_thread::sleep_for(50ms);
  // Another box's change leaves this poll waiting.
  assign(s.farmer(), "box2", testJob());
  EXPECT_FALSE(c.read(200ms));
  // The poll waits 30 s: the assignment, not the time-out, answers it.
  assign(s.farmer(), "box1", testJob("lint"));
  auto r = c.read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, stateJSON("box1", testJob("lint")) + "\n");
}

// Threads of this process.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

bool waitThreads(int n, std::chrono::milliseconds within) {
  auto end = Clock::now() + within;
  while (threadCount() != n) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The handler's thread is back as soon as the client hangs up, whatever it was waiting for (each
// waits 30 s on its own), and no thread is left waiting on its behalf.
TEST(BoxProtocol, AClientThatLeavesFreesItsThreadAtOnce) {
  { auto [warm, stop] = withTimeout(Context::background(), 1ms); }  // the deadline timer thread
  struct Case {
    const char* name;
    std::string request;
  };
  std::string queued = "/live-stream/web/" + std::string(kSHA) + "/queued";
  const Case cases[] = {
      {"long poll", boxRequest("/box-longpoll", idleState("box1"))},
      {"live poll", boxRequest("/box-livepoll", "{\"ID\":\"box1\"}")},
      {"wake stream", getRequest("/wake")},
      {"live stream in queue", getRequest(queued)},
  };
  for (const auto& c : cases) {
    ServedFarmer s(testConfig(), nullptr, true);
    int threads = threadCount();
    Conn conn(s.port());
    conn.send(c.request);
    ASSERT_TRUE(s.waitActive(1)) << c.name;
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(s.active(), 1) << c.name << " answered early";
    conn.close();
    EXPECT_TRUE(s.waitActive(0, 10s)) << c.name;
    EXPECT_TRUE(waitThreads(threads, 10s))
        << c.name << ": " << threadCount() << " threads, " << threads << " before";
  }
}

TEST(BoxProtocol, RunStatusPendingIsAcceptedAndIgnored) {
  ServedFarmer s(testConfig());  // no database: anything but ignoring would fail
  Conn c(s.port());
  c.send(boxRequest("/box-runstatus",
                    "{\"Job\":" + jobJSON(testJob()) + ",\"Status\":\"pending\",\"Elapsed\":0}"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"message\":\"ok\"}\n");
}

TEST(BoxProtocol, ABodyThatIsNotJSONIsA500WithTheDecoderText) {
  ServedFarmer s(testConfig());
  Conn c(s.port());
  c.send(boxRequest("/box-longpoll", "{\"ID\":"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(r->body.starts_with("bad request: ")) << r->body;
  EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(BoxProtocol, LivePollAnswersTheEmptyJobAfterTheTimeOut) {
  Config cfg = testConfig();
  cfg.timing.longPoll = 200ms;
  ServedFarmer s(std::move(cfg));
  Conn c(s.port());
  c.send(boxRequest("/box-livepoll", "{\"id\":\"box1\"}"));
  auto r = c.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"Repo\":\"\",\"SHA\":\"\",\"Dir\":\"\",\"Name\":\"\"}\n");
}

TEST(BoxProtocol, LiveSendForAJobNobodyWatchesIsDropped) {
  ServedFarmer s(testConfig());
  Conn c(s.port());
  c.send(boxRequest("/box-livesend", "some output", kBoxToken,
                    {{"Box-ID", "box1"},
                     {"Job-Repo", "web"},
                     {"Job-SHA", std::string(kSHA)},
                     {"Job-Dir", "/"},
                     {"Job-Name", "test"},
                     {"X-Done", "1"}}));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

}  // namespace
}  // namespace kelvane::farmer::testing
