// The box endpoints and the page streams over real HTTP, with the mirror of assignments set by
// the test instead of the database.
#include "farmer/boxes/box_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "farmer/live/streams.h"
#include "farmer_fixture.h"
#include "http/router.h"

namespace kelvane::farmer::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Leaves the job's fields out. The server's answer spells all four out as empty strings, so tests
// compare idle answers with that longer text and not with this one.
std::string idleState(std::string_view box) {
  return "{\"ID\":\"" + std::string(box) + "\",\"Job\":{}}";
}

// The box ID goes between the quotes unescaped, so it must hold no quote or backslash. The server
// ends its JSON with a line feed, which callers add when they compare.
std::string stateJSON(std::string_view box, const core::Job& j) {
  return "{\"ID\":\"" + std::string(box) + "\",\"Job\":" + jobJSON(j) + "}";
}

// The map handed over holds this one box alone, so boxes from earlier calls are not in it.
void assign(Farmer& f, const std::string& box, const core::Job& job) {
  boxes::BoxStateMap m;
  m[box] = core::BoxState{.ID = box, .Job = job};
  f.boxStates().replace(std::move(m));
}

TEST(BoxProtocol, EveryEndpointWantsTheToken) {
  ServedFarmer s(testConfig());
  for (const char* path :
       {"/box-ping", "/box-longpoll", "/box-runstatus", "/box-livepoll", "/box-livesend"}) {
    // An empty token and two wrong ones that share a long beginning. Each is tried on a connection
    // of its own, so no refusal depends on the one before.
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
  // Both sides are now empty, so a plain comparison of the two tokens would match. The 401 shows
  // that an unset token is refused and not compared.
  cfg.boxToken.clear();
  ServedFarmer s(std::move(cfg));
  Conn c(s.port());
  // Written by hand so that the Box-Token header is present with an empty value. Content-Length
  // counts the two bytes of {}.
  c.send("POST /box-longpoll HTTP/1.1\r\nHost: t\r\nBox-Token: \r\nContent-Length: 2\r\n\r\n{}");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST(BoxProtocol, LongPollAnswersItsOwnStateAfterTheTimeOut) {
  Config cfg = testConfig();
  cfg.timing.longPoll = 300ms;
  ServedFarmer s(std::move(cfg));
  // Taken before connecting, so the measured time can only be longer than the poll's own wait and
  // the 300 ms lower bound holds.
  auto start = Clock::now();
  Conn c(s.port());
  c.send(boxRequest("/box-longpoll", idleState("box1")));
  auto r = c.read(5s);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            "{\"ID\":\"box1\",\"Job\":{\"Repo\":\"\",\"SHA\":\"\",\"Dir\":\"\",\"Name\":\"\"}}\n");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST(BoxProtocol, LongPollAnswersAtOnceWhenTheServerKnowsBetter) {
  ServedFarmer s(testConfig());
  assign(s.farmer(), "box1", testJob());
  auto start = Clock::now();
  Conn c(s.port());
  // A box that restarted mid-job thinks it is idle.
  c.send(boxRequest("/box-longpoll", idleState("box1")));
  auto r = c.read(5s);
  ASSERT_TRUE(r);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(r->body, stateJSON("box1", testJob()) + "\n");

  // And one that still reports a job it lost is told it is idle.
  Conn d(s.port());
  // box2 is not in the mirror, which counts as having no job, so its report of a job differs from
  // the server's view at once.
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
  // The request must be in its handler, and the pause lets it reach its wait. An assignment made
  // sooner could be found by the first look at the mirror, and the wake-up would go untested.
  ASSERT_TRUE(s.waitActive(1));
  std::this_thread::sleep_for(50ms);
  // Another box's change leaves this poll waiting.
  assign(s.farmer(), "box2", testJob());
  // Nothing may arrive for 200 ms. The same connection then goes on to receive the real answer.
  EXPECT_FALSE(c.read(200ms));
  auto start = Clock::now();
  assign(s.farmer(), "box1", testJob("lint"));
  auto r = c.read(5s);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, stateJSON("box1", testJob("lint")) + "\n");
  EXPECT_LT(took, 100ms);
}

// Threads of this process.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is eight characters long and std::stoi skips the blanks after it: "Threads:\t12"
    // gives 12.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  // No real count is negative, so a caller waiting for one runs into its time limit.
  return -1;
}

// Looks every 5 ms and wants exactly n, so one thread fewer fails as much as one more. The count
// is checked before the clock, so a count that is right already passes whatever the limit.
bool waitThreads(int n, std::chrono::milliseconds within) {
  auto end = Clock::now() + within;
  while (threadCount() != n) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The handler's thread is back as soon as the client hangs up, whatever it was waiting for,
// and no thread is left waiting on its behalf.
TEST(BoxProtocol, AClientThatLeavesFreesItsThreadAtOnce) {
  { auto [warm, stop] = withTimeout(Context::background(), 1ms); }  // the deadline timer thread
  struct Case {
    const char* name;
    std::string request;
  };
  // No box is ever assigned this job here, so its stream stays in the queue until the client
  // leaves.
  std::string queued = "/live-stream/web/" + std::string(kSHA) + "/queued";
  const Case cases[] = {
      {"long poll", boxRequest("/box-longpoll", idleState("box1"))},
      {"live poll", boxRequest("/box-livepoll", "{\"ID\":\"box1\"}")},
      {"wake stream", getRequest("/wake")},
      {"live stream in queue", getRequest(queued)},
  };
  for (const auto& c : cases) {
    ServedFarmer s(testConfig(), nullptr, true);
    // Taken with the server up and the timer thread already started, but before the client
    // connects, so only threads added for the request can make a difference.
    int threads = threadCount();
    Conn conn(s.port());
    conn.send(c.request);
    ASSERT_TRUE(s.waitActive(1)) << c.name;
    std::this_thread::sleep_for(50ms);
    // A request that had already been answered would also bring the count to 0 and pass for one
    // freed by the hang-up.
    ASSERT_EQ(s.active(), 1) << c.name << " answered early";
    auto left = Clock::now();
    conn.close();
    EXPECT_TRUE(s.waitActive(0, 1s)) << c.name;
    EXPECT_LT(Clock::now() - left, 500ms) << c.name;
    EXPECT_TRUE(waitThreads(threads, 1s))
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
  // The JSON breaks off after the colon, so decoding fails at the end of the input.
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
  // The key is in lower case here, unlike in the other tests, and the request is accepted all the
  // same. The answer is a bare job, without the box ID a long poll gives.
  c.send(boxRequest("/box-livepoll", "{\"id\":\"box1\"}"));
  auto r = c.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"Repo\":\"\",\"SHA\":\"\",\"Dir\":\"\",\"Name\":\"\"}\n");
}

TEST(BoxProtocol, LiveSendForAJobNobodyWatchesIsDropped) {
  ServedFarmer s(testConfig());
  Conn c(s.port());
  // The body is raw output, so the job it belongs to travels in the headers.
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

TEST(Pages, RefusedToEveryoneUntilSignInExists) {
  ServedFarmer s(testConfig());
  // One answer for pages, streams and an unknown path alike, so a refusal does not tell which
  // paths exist.
  for (const char* path : {"/", "/wake", "/live-stream/web/0a/test", "/checks/1", "/nowhere"}) {
    auto r = http::testing::roundTrip(s.port(), "GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(r->body, "unauthorized\n") << path;
  }
}

// With true as the last argument the streams answer. Without it they give 401, as the test above
// shows.
ServedFarmer streamsFarmer(Config cfg) { return ServedFarmer(std::move(cfg), nullptr, true); }

TEST(WakeStream, KeepAlivesWhileNothingHappensAndOneWakePerSignal) {
  Config cfg = testConfig();
  cfg.timing.keepAlive = 150ms;
  auto s = streamsFarmer(std::move(cfg));
  Conn c(s.port());
  c.send(getRequest("/wake"));
  auto head = c.read(2s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->headers.get("Cache-Control"), "no-cache, no-store, no-transform");
  EXPECT_EQ(head->headers.get("X-Accel-Buffering"), "no");

  auto start = Clock::now();
  std::string got;
  // Loops until a second keep-alive is in got: the inner find gives the first, and the outer one
  // starts a character after it. With none yet, npos + 1 wraps to 0, so the outer search covers
  // the whole text and still finds nothing.
  while (got.find(": keepalive\n\n", got.find(": keepalive\n\n") + 1) == std::string::npos &&
         Clock::now() - start < 3s) {
    got += c.readUntil(": keepalive\n\n", 1s);
  }
  // Two intervals make 300 ms, but the first may have begun before start was taken, hence the
  // lower bound of 250 ms.
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_EQ(got.find("wake"), std::string::npos) << got;

  s.farmer().wakeStateSubscribers();
  // Keep-alives may come ahead of the wake, so the event is searched for and not compared with the
  // whole text.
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
  // Chunks before the last leave the header out altogether.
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
  // \xc3 is the first byte of a two-byte UTF-8 character, cut in the middle as a box may cut its
  // output anywhere.
  box.send(chunk(job, "line 1\nline <2> & \xc3", false));
  r = box.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::string got = viewer.readUntil("\n\n", 2s);
  // The chunk arrives as a JSON string, its line feed escaped so that the event keeps to one data
  // line. It ends at the space: the lone \xc3 is held back.
  EXPECT_NE(got.find("data: \"line 1\\nline \\u003c2\\u003e \\u0026 \"\n\n"), std::string::npos)
      << got;

  // The rest of the cut character comes with the last chunk.
  box.send(chunk(job, "\xa9 end", true));
  r = box.read(5s);
  ASSERT_TRUE(r);
  got = viewer.readUntil("event: done\ndata:\n\n", 2s);
  // The held \xc3 joins the \xa9 of this chunk, so the viewer gets the whole character.
  EXPECT_NE(got.find("data: \"\xc3\xa9 end\"\n\n"), std::string::npos) << got;
  EXPECT_NE(got.find("event: done\ndata:\n\n"), std::string::npos) << got;
  // The done chunk ends the viewer's request too, though the viewer has not hung up.
  EXPECT_TRUE(s.waitActive(0));
}

TEST(LiveStream, ASecondViewerOfTheSameJobIsTurnedAway) {
  auto s = streamsFarmer(testConfig());
  assign(s.farmer(), "box1", testJob());
  std::string path = "/live-stream/web/" + std::string(kSHA) + "/test";
  Conn first(s.port());
  first.send(getRequest(path));
  ASSERT_TRUE(first.read(2s, true));
  // The first viewer must be in its handler before the second asks, or either could be the one
  // turned away.
  ASSERT_TRUE(s.waitActive(1));

  Conn second(s.port());
  second.send(getRequest(path));
  auto r = second.read(5s);
  ASSERT_TRUE(r);
  // The refusal comes as ordinary output followed by the done event, so a page shows it like the
  // end of any stream.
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

  // The mirror changes before the signal, so a stream that wakes finds the job assigned.
  assign(s.farmer(), "box1", testJob());
  s.farmer().wakeStateSubscribers();
  Conn poll(s.port());
  poll.send(boxRequest("/box-livepoll", "{\"ID\":\"box1\"}"));
  auto r = poll.read(5s);
  ASSERT_TRUE(r);
  // The poll names the job, so the waiting stream has left the queue and is now watching.
  EXPECT_EQ(r->body, jobJSON(testJob()) + "\n");

  // Mid-stream, a viewer who leaves frees its thread and lets the box go.
  Conn box(s.port());
  box.send(chunk(testJob(), "x", false));
  ASSERT_TRUE(box.read(5s));
  // The one request left is the viewer's, so the count falling to 0 below means that its stream
  // ended.
  ASSERT_EQ(s.active(), 1);
  viewer.close();
  EXPECT_TRUE(s.waitActive(0, 1s));
  // Output for a viewer who has gone is still answered with 200, so the box can carry on with its
  // job.
  box.send(chunk(testJob(), "after", false));
  r = box.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace kelvane::farmer::testing
