// The box endpoints over real HTTP, with the mirror of assignments set by the test instead of the
// database, which has no tables.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "farmer/boxes/box_protocol.h"
#include "farmer_fixture.h"
#include "http/router.h"
#include "http/server.h"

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
    ServedFarmer s(testConfig(), true);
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
  ServedFarmer s(testConfig());  // no tables: anything but ignoring would fail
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

// Values the database cannot hold are the box's mistake, answered 400 in our words before any
// statement runs (this farmer's database has no tables: reaching it would answer 500).
TEST(BoxProtocol, ValuesThatCannotBeStoredAreRefusedAtTheDoor) {
  ServedFarmer s(testConfig());
  auto report = [](std::string_view status, std::string_view elapsed,
                   const core::Job& j = testJob()) {
    return "{\"Job\":" + jobJSON(j) + ",\"Status\":\"" + std::string(status) +
           "\",\"Elapsed\":" + std::string(elapsed) + "}";
  };
  core::Job badName = testJob();
  badName.Name = "te\\u0000st";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    std::string want;
  } cases[] = {
      {"elapsed beyond the stored range", "/box-runstatus", report("success", "2147483648000000"),
       "bad elapsed time: longer than 596h31m23.647s\n"},
      {"negative elapsed", "/box-runstatus", report("failure", "-1"),
       "bad elapsed time: negative\n"},
      {"unknown status", "/box-runstatus", report("succeeded", "5"),
       "bad status \"succeeded\": want pending, success, failure or error\n"},
      {"empty status", "/box-runstatus", report("", "5"),
       "bad status \"\": want pending, success, failure or error\n"},
      {"zero byte in a job field", "/box-runstatus", report("success", "5", badName),
       "bad request: field \"Name\" holds a zero byte\n"},
      {"zero byte in a box ID", "/box-ping", "{\"ID\":\"b\\u0000x\",\"Host\":\"h\"}",
       "bad request: field \"ID\" holds a zero byte\n"},
      {"line feed in a host", "/box-ping", "{\"ID\":\"b1\",\"Host\":\"h\\nx\"}",
       "bad box host: control character\n"},
      {"control character in a long poll", "/box-longpoll", "{\"ID\":\"b\\u0001\",\"Job\":{}}",
       "bad box ID: control character\n"},
      {"control character in a live poll", "/box-livepoll", "{\"ID\":\"b\\u007f\"}",
       "bad box ID: control character\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.port());
    conn.send(boxRequest(c.path, c.body));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.want);
  }
}

// A database that never answers: each statement waits until its context ends.
class FrozenDatabase : public db::Querier {
 public:
  Result<db::Rows> query(const Context& ctx, std::string_view, const db::Params&) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cond_.notify_all();
    DoneHandle wake = ctx.onDone([this] {
      std::lock_guard l(mu_);
      cond_.notify_all();
    });
    // The fallback only keeps a failing test from hanging.
    bool ended = cond_.wait_for(lock, 60s, [&] { return ctx.done(); });
    ++(ended ? ended_ : stuck_);
    cond_.notify_all();
    return fail("database frozen");
  }
  Status execScript(const Context& ctx, std::string_view) override {
    return fail("database frozen");
  }

  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cond_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  // Waits for n statements to be over; how many ended with their context.
  int waitOver(int n) {
    std::unique_lock lock(mu_);
    cond_.wait_for(lock, 70s, [&] { return ended_ + stuck_ >= n; });
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  int entered_ = 0, ended_ = 0, stuck_ = 0;
};

// A ping whose box hung up holds no thread for a database that does not answer.
TEST(BoxProtocol, APingEndsWithItsRequest) {
  FrozenDatabase db;
  boxes::BoxStates states;
  live::OutputStreams outputs;
  boxes::BoxProtocol protocol(db, states, outputs, 30s);
  http::Server server(protocol.boxPingHandler());
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  {
    Conn c(server.port());
    c.send(boxRequest("/box-ping", "{\"ID\":\"b1\",\"Host\":\"h\"}"));
    ASSERT_TRUE(db.waitEntered(1));
  }  // the box gives up
  EXPECT_EQ(db.waitOver(1), 1) << "the ping's statement outlived its request";
  server.stop();
}

}  // namespace
}  // namespace kelvane::farmer::testing
