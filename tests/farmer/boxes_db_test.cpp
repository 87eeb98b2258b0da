// The box protocol against PostgreSQL: pings, run reports, the listener that keeps the mirror
// current, the sweepers, and a live stream whose job ends while it is queued.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "farmer/boxes/listener.h"
#include "farmer/jobs/runs.h"
#include "farmer_fixture.h"
#include "log/log.h"
#include "schema_fixture.h"

namespace kelvane::farmer::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Log lines written while it lives.
class LogCapture {
 public:
  // mkstemp writes the chosen name over the X's, so tmpl has to be a writable array and path_ is
  // copied from it after the call.
  LogCapture() {
    char tmpl[] = "/tmp/farmer-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    // The former descriptor is kept so that the destructor can put it back; nested captures must
    // therefore end in reverse order.
    prev_ = log::setOutputFd(fd_);
  }
  ~LogCapture() {
    // Logging is pointed back before the close, so that no log line goes to a closed descriptor.
    log::setOutputFd(prev_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Opens the file afresh on each call, so a polling loop sees the lines added since its last
  // look, and the writer's file position is not disturbed.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int fd_ = -1, prev_ = -1;
  std::string path_;
};

// Tests that need the HTTP side start a ServedFarmer on this schema and post to it; the others
// call the sweep and job functions directly on the pool. Both kinds set up and check rows with
// plain SQL.
class BoxesDb : public SchemaTest {
 protected:
  Config config() {
    Config c = testConfig();
    c.dbURL = url();
    return c;
  }
  // A failed open is recorded as a test failure and gives a null pool, instead of moving out of an
  // empty result.
  std::unique_ptr<db::Pool> newPool() {
    auto p = db::Pool::open(url());
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
  // Forty copies of one character, the length of a full SHA-1 in hex, so different letters give
  // different commits that are easy to tell apart in a failure message.
  std::string sha(char c) { return std::string(40, c); }
  // The defaults match what the tests queue: repo web, directory "/", and mostly the name test.
  core::Job job(const std::string& sha, std::string name = "test") {
    return core::Job{.Repo = "web", .SHA = sha, .Dir = "/", .Name = std::move(name)};
  }
  // The status and output are pasted in without escaping, so they must hold no quotes or
  // backslashes. The output has to be base64 already; the server decodes it before storing it.
  std::string report(const core::Job& j, std::string_view status, std::string_view output64) {
    return "{\"Job\":" + jobJSON(j) + ",\"Status\":\"" + std::string(status) +
           "\",\"Desc\":\"1.2s\",\"URL\":\"\",\"Output\":\"" + std::string(output64) +
           "\",\"Elapsed\":1234567890}";
  }
  // Uses a connection of its own, so a report can be sent while a long poll is still open on
  // another one. Callers check that a response came before they read it.
  std::optional<RawResponse> post(ServedFarmer& s, std::string_view path, std::string_view body,
                                  std::chrono::milliseconds wait = 5s) {
    Conn c(s.port());
    c.send(boxRequest(path, body));
    return c.read(wait);
  }
};

TEST_F(BoxesDb, PingRecordsTheBoxAndRefreshesItsHost) {
  ServedFarmer s(config(), newPool());
  auto r = post(s, "/box-ping", "{\"ID\":\"b1\",\"Host\":\"h1\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"message\":\"ok\"}\n");
  // Makes the row 20 seconds old, so the 5-second check below passes only if the second ping
  // really refreshes the time.
  must("UPDATE box SET last_seen_at = now() - interval '20 seconds'");
  // The keys are in lower case this time and must be understood all the same. The id is unchanged,
  // so the row is updated and not doubled.
  r = post(s, "/box-ping", "{\"id\":\"b1\",\"host\":\"h2\"}");
  ASSERT_TRUE(r);
  auto rows = must("SELECT host, last_seen_at > now() - interval '5 seconds' FROM box");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(0), "h2");
  EXPECT_TRUE(rows[0].boolean(1));
}

TEST_F(BoxesDb, RunReportStoresResultAndOutputAndFreesTheBox) {
  ServedFarmer s(config(), newPool());
  seedChanges({{1, "a", sha('a')}, {2, "b", sha('b')}});
  addBox("b1");
  addBox("b2");
  queue(sha('a'), "/", {"test"});
  queue(sha('b'), "/", {"lint"});
  // Both jobs must be on boxes before the reports, or the empty assignments at the end would prove
  // nothing.
  ASSERT_EQ(assignments().size(), 2u);

  auto r = post(s, "/box-runstatus", report(job(sha('a')), "success", "aGVsbG8K"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"message\":\"ok\"}\n");
  r = post(s, "/box-runstatus", report(job(sha('b'), "lint"), "failure", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // The left join keeps the run that has no output, with null in column 4. Sorting by name puts
  // lint in row 0 and test in row 1.
  auto rows = must(
      "SELECT r.name, r.state, r.descr, r.elapsed_ms, o.data FROM result r "
      "LEFT JOIN output o ON o.run_id = r.run_id ORDER BY r.name");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text(0), "lint");
  EXPECT_EQ(rows[0].text(1), "failure");
  EXPECT_TRUE(rows[0].isNull(4));  // no output, no output row
  EXPECT_EQ(rows[1].text(1), "success");
  EXPECT_EQ(rows[1].text(2), "1.2s");
  EXPECT_EQ(rows[1].int64(3), 1234);  // nanoseconds to whole milliseconds
  EXPECT_EQ(rows[1].bytes(4), "hello\n");
  // A failed run takes its job off the queue just as a successful one does.
  EXPECT_EQ(count("SELECT 1 FROM job"), 0);
  EXPECT_TRUE(assignments().empty());
}

TEST_F(BoxesDb, ARunReportForAJobThatIsGoneIsLoggedAndDropped) {
  ServedFarmer s(config(), newPool());
  // The change exists but nothing was queued for it, so the report finds no job row. The box still
  // gets a 200.
  seedChanges({{1, "a", sha('a')}});
  LogCapture logs;
  auto r = post(s, "/box-runstatus", report(job(sha('a')), "success", "aGVsbG8K"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(count("SELECT 1 FROM result"), 0);
  EXPECT_NE(logs.text().find("at=markDone outcome=no_job_row repo=web sha=" + sha('a') +
                             " dir=/ name=test state=success"),
            std::string::npos)
      << logs.text();
}

TEST_F(BoxesDb, ADatabaseFailureIsA500) {
  ServedFarmer s(config(), newPool());
  seedChanges({{1, "a", sha('a')}});
  // Storing this report's output now has to fail. The job row that is still there at the end shows
  // that a report takes effect whole or not at all.
  must("DROP TABLE output CASCADE");
  addBox("b1");
  queue(sha('a'), "/", {"test"});
  auto r = post(s, "/box-runstatus", report(job(sha('a')), "success", "aGVsbG8K"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("output"), std::string::npos) << r->body;
  EXPECT_EQ(count("SELECT 1 FROM job"), 1);  // nothing half-done
}

TEST_F(BoxesDb, TheListenerHandsNewJobsToWaitingLongPolls) {
  Config cfg = config();
  // Longer than the 5-second read and the 1-second limit below, so an answer in time cannot come
  // from the poll running out.
  cfg.timing.longPoll = 10s;
  ServedFarmer s(std::move(cfg), newPool());
  seedChanges({{1, "a", sha('a')}});
  // The ping creates the box row that the queued job is later assigned to.
  ASSERT_TRUE(post(s, "/box-ping", "{\"ID\":\"b1\",\"Host\":\"h1\"}"));
  s.farmer().startBackground();

  Conn poll(s.port());
  poll.send(boxRequest("/box-longpoll", "{\"ID\":\"b1\",\"Job\":{}}"));
  // The poll has to be pending before the job is queued; otherwise it might just find an
  // assignment that was already there.
  ASSERT_TRUE(s.waitActive(1));
  std::this_thread::sleep_for(200ms);  // the listener is up and the poll waits
  // Started before the queueing, so the measured time covers assignment, notification and answer.
  auto start = Clock::now();
  queue(sha('a'), "/", {"test"});
  auto r = poll.read(5s);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ID\":\"b1\",\"Job\":" + jobJSON(job(sha('a'))) + "}\n");
  EXPECT_LT(took, 1s);

  // The box's report frees it; its next poll, still holding the job, learns it is idle.
  Conn next(s.port());
  next.send(boxRequest("/box-longpoll", "{\"ID\":\"b1\",\"Job\":" + jobJSON(job(sha('a'))) + "}"));
  ASSERT_TRUE(post(s, "/box-runstatus", report(job(sha('a')), "success", "")));
  r = next.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"ID\":\"b1\",\"Job\":{\"Repo\":\"\",\"SHA\":\"\",\"Dir\":\"\",\"Name\":\"\"}}\n");
}

TEST_F(BoxesDb, TheListenerWakesPagesOnReportsAndChanges) {
  ServedFarmer s(config(), newPool());
  s.farmer().startBackground();
  auto ch = s.farmer().subscribeStateChanges();
  // The first connection loads the mirror, which wakes too.
  ASSERT_EQ(ch->wait(Context::background(), Clock::now() + 5s), boxes::WakeChannel::Wait::kWoken);
  seedChanges({{1, "a", sha('a')}});
  EXPECT_EQ(ch->wait(Context::background(), Clock::now() + 5s), boxes::WakeChannel::Wait::kWoken);
  // Written straight to the table, past the farmer's own code, so the wake has to come by way of
  // the database.
  must("INSERT INTO comment (repo, num, body) VALUES ('web', 1, 'hi')");
  EXPECT_EQ(ch->wait(Context::background(), Clock::now() + 5s), boxes::WakeChannel::Wait::kWoken);
  s.farmer().unsubscribeStateChanges(ch);
}

TEST_F(BoxesDb, TheListenerComesBackAfterLosingItsConnection) {
  Config cfg = config();
  // A short retry lets the listener reconnect well within the 5-second read at the end.
  cfg.timing.listenerRetry = 200ms;
  ServedFarmer s(std::move(cfg), newPool());
  seedChanges({{1, "a", sha('a')}});
  addBox("b1");
  LogCapture logs;
  s.farmer().startBackground();
  std::this_thread::sleep_for(300ms);
  // pg_stat_activity shows the latest statement of a session, so the pattern picks the one waiting
  // for notifications. Leaving out pg_backend_pid() keeps this query from ending its own session.
  must(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE pid <> pg_backend_pid() AND query LIKE 'LISTEN%'");
  auto start = Clock::now();
  // The log line shows that the listener has noticed the loss. The loop also ends after 5 seconds,
  // and the assertion after it tells the two cases apart.
  while (logs.text().find("listener: wait notification") == std::string::npos &&
         Clock::now() - start < 5s) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(logs.text().find("listener: wait notification"), std::string::npos) << logs.text();
  // Assigned while the listener was away: the reconnection's first load finds it.
  queue(sha('a'), "/", {"test"});
  Conn poll(s.port());
  poll.send(boxRequest("/box-longpoll", "{\"ID\":\"b1\",\"Job\":{}}"));
  auto r = poll.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ID\":\"b1\",\"Job\":" + jobJSON(job(sha('a'))) + "}\n");
}

TEST_F(BoxesDb, SilentBoxesAreSweptAndTheirJobsGoToAnother) {
  seedChanges({{1, "a", sha('a')}});
  addBox("b1");
  queue(sha('a'), "/", {"test"});
  ASSERT_EQ(assignments().count("b1"), 1u);
  // Added after the job was assigned, so the job is sure to start on b1.
  addBox("b2");

  // Nobody stale: the sweep writes nothing.
  EXPECT_TRUE(notified([&] { ASSERT_TRUE(boxes::sweepStaleBoxes(ctx_, pool(), "30s")); }).empty());

  // One second over the 30-second limit. b2 was added just now and stays well inside it.
  must("UPDATE box SET last_seen_at = now() - interval '31 seconds' WHERE id = 'b1'");
  ASSERT_TRUE(boxes::sweepStaleBoxes(ctx_, pool(), "30s"));
  EXPECT_EQ(count("SELECT 1 FROM box WHERE id = 'b1'"), 0);
  // Nothing was queued again: removing the silent box is enough for its job to move to b2.
  EXPECT_EQ(assignments().count("b2"), 1u);
}

TEST_F(BoxesDb, OutputsOlderThanThirtyDaysAreDeleted) {
  seedChanges({{1, "a", sha('a')}});
  addBox("b1");
  queue(sha('a'), "/", {"old", "new"});
  for (const char* name : {"old", "new"}) {
    // This skips the HTTP request, so the output is given as plain text and not as base64.
    core::BoxJobUpdateReq req{.Job = job(sha('a'), name), .Status = "success", .Output = "out"};
    auto run = jobs::markDone(ctx_, pool(), req);
    // The outer check says the call worked, the inner one that it found the job and recorded a
    // run.
    ASSERT_TRUE(run && *run);
  }
  // The two ages lie one day either side of the 30-day limit. They are set on the result row,
  // which shows that an output's age is taken from its result.
  must("UPDATE result SET created_at = now() - interval '31 days' WHERE name = 'old'");
  must("UPDATE result SET created_at = now() - interval '29 days' WHERE name = 'new'");
  auto n = jobs::deleteOldOutputs(ctx_, pool());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  auto rows = must("SELECT r.name FROM output o JOIN result r ON r.run_id = o.run_id");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(0), "new");
  // Both results outlive the clean-up, though one has lost its output.
  EXPECT_EQ(count("SELECT 1 FROM result"), 2);
}

TEST_F(BoxesDb, JobIsLiveWhileQueued) {
  seedChanges({{1, "a", sha('a')}});
  queue(sha('a'), "/", {"test"});
  EXPECT_EQ(jobs::jobIsLive(ctx_, pool(), job(sha('a'))), true);
  EXPECT_EQ(jobs::jobIsLive(ctx_, pool(), job(sha('a'), "other")), false);
  // A run that ends in error is over too, so the job stops being live.
  core::BoxJobUpdateReq req{.Job = job(sha('a')), .Status = "error"};
  ASSERT_TRUE(jobs::markDone(ctx_, pool(), req));
  EXPECT_EQ(jobs::jobIsLive(ctx_, pool(), job(sha('a'))), false);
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
  // The line break travels as an escaped \n inside a JSON string, because a raw one would end the
  // data line of the event stream.
  EXPECT_NE(got.find("data: \"in queue\\n\""), std::string::npos) << got;

  // Withdrawn: the change moves on, the database deletes the job.
  must("UPDATE change SET head = $1 WHERE num = 1", {sha('c')});
  got = viewer.readUntil("event: done\ndata:\n\n", 5s);
  EXPECT_NE(got.find("event: done\ndata:\n\n"), std::string::npos) << got;
  // The viewer has not closed its connection, so the count reaches zero because the server ended
  // the stream.
  EXPECT_TRUE(s.waitActive(0));
}

}  // namespace
}  // namespace kelvane::farmer::testing
