// The box protocol against PostgreSQL: pings, run reports, and the notification loop that keeps
// the mirror current and wakes pages.
#include <chrono>
#include <thread>

#include "boxes_db_fixture.h"

namespace kelvane::farmer::testing {
namespace {

TEST_F(BoxesDb, PingRecordsTheBoxAndRefreshesItsHost) {
  ServedFarmer s(config(), newPool());
  auto r = post(s, "/box-ping", "{\"ID\":\"b1\",\"Host\":\"h1\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"message\":\"ok\"}\n");
  must("UPDATE box SET last_seen_at = now() - interval '20 seconds'");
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
  ASSERT_EQ(assignments().size(), 2u);

  auto r = post(s, "/box-runstatus", report(job(sha('a')), "success", "aGVsbG8K"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"message\":\"ok\"}\n");
  r = post(s, "/box-runstatus", report(job(sha('b'), "lint"), "failure", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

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
  EXPECT_EQ(count("SELECT 1 FROM job"), 0);
  EXPECT_TRUE(assignments().empty());
}

TEST_F(BoxesDb, ARunReportForAJobThatIsGoneIsLoggedAndDropped) {
  ServedFarmer s(config(), newPool());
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
  // Long enough that only the notification can answer a poll within the test.
  cfg.timing.longPoll = 60s;
  ServedFarmer s(std::move(cfg), newPool());
  seedChanges({{1, "a", sha('a')}});
  ASSERT_TRUE(post(s, "/box-ping", "{\"ID\":\"b1\",\"Host\":\"h1\"}"));
  {
    // The listener's first load of the mirror wakes subscribers: from then on it listens.
    live::WakeSubscription booted(s.farmer().wakes());
    s.farmer().startBackground();
    ASSERT_EQ(booted.channel().wait(Context::background(), Clock::now() + 20s),
              live::WakeChannel::Wait::kWoken);
  }

  Conn poll(s.port());
  poll.send(boxRequest("/box-longpoll", "{\"ID\":\"b1\",\"Job\":{}}"));
  ASSERT_TRUE(s.waitActive(1));
  queue(sha('a'), "/", {"test"});
  auto r = poll.read(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ID\":\"b1\",\"Job\":" + jobJSON(job(sha('a'))) + "}\n");

  // The box's report frees it; its next poll, still holding the job, learns it is idle.
  Conn next(s.port());
  next.send(boxRequest("/box-longpoll", "{\"ID\":\"b1\",\"Job\":" + jobJSON(job(sha('a'))) + "}"));
  ASSERT_TRUE(post(s, "/box-runstatus", report(job(sha('a')), "success", "")));
  r = next.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"ID\":\"b1\",\"Job\":{\"Repo\":\"\",\"SHA\":\"\",\"Dir\":\"\",\"Name\":\"\"}}\n");
}

TEST_F(BoxesDb, ClosingAChangeTakesItsRunningJobOffItsBox) {
  Config cfg = config();
  // Long enough that only the notification can answer a poll within the test.
  cfg.timing.longPoll = 60s;
  ServedFarmer s(std::move(cfg), newPool());
  seedChanges({{1, "a", sha('a')}, {2, "b", sha('b')}});
  ASSERT_TRUE(post(s, "/box-ping", "{\"ID\":\"b1\",\"Host\":\"h1\"}"));
  {
    live::WakeSubscription booted(s.farmer().wakes());
    s.farmer().startBackground();
    ASSERT_EQ(booted.channel().wait(Context::background(), Clock::now() + 20s),
              live::WakeChannel::Wait::kWoken);
  }
  queue(sha('a'), "/", {"test", "lint"});
  queue(sha('b'), "/", {"doc"});
  ASSERT_EQ(assignments(), (std::map<std::string, std::string>{{"b1", sha('a') + " //test"}}));

  // The box runs the job and waits for news of it.
  Conn poll(s.port());
  poll.send(boxRequest("/box-longpoll", "{\"ID\":\"b1\",\"Job\":" + jobJSON(job(sha('a'))) + "}"));
  ASSERT_TRUE(s.waitActive(1));
  auto closed = s.farmer().changes().updateChange(ctx_, "web", 1, {.Status = "closed"});
  ASSERT_TRUE(closed && *closed) << (closed ? "no change" : closed.error().message());
  ASSERT_EQ((*closed)->Status, "closed");

  // It is told to run the other change's job instead; the closed change's jobs are gone.
  auto r = poll.read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ID\":\"b1\",\"Job\":" + jobJSON(job(sha('b'), "doc")) + "}\n");
  EXPECT_EQ(count("SELECT 1 FROM job WHERE sha = $1", {sha('a')}), 0);
  // A report of the stopped job stores nothing.
  auto late = post(s, "/box-runstatus", report(job(sha('a')), "success", "aGVsbG8K"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(count("SELECT 1 FROM result"), 0);
}

TEST_F(BoxesDb, TheListenerWakesPagesOnReportsAndChanges) {
  ServedFarmer s(config(), newPool());
  s.farmer().startBackground();
  auto ch = s.farmer().wakes().subscribeStateChanges();
  // The first connection loads the mirror, which wakes too.
  ASSERT_EQ(ch->wait(Context::background(), Clock::now() + 5s), live::WakeChannel::Wait::kWoken);
  seedChanges({{1, "a", sha('a')}});
  EXPECT_EQ(ch->wait(Context::background(), Clock::now() + 5s), live::WakeChannel::Wait::kWoken);
  must("INSERT INTO comment (repo, num, body) VALUES ('web', 1, 'hi')");
  EXPECT_EQ(ch->wait(Context::background(), Clock::now() + 5s), live::WakeChannel::Wait::kWoken);
  s.farmer().wakes().unsubscribeStateChanges(ch);
}

TEST_F(BoxesDb, TheListenerComesBackAfterLosingItsConnection) {
  Config cfg = config();
  cfg.timing.listenerRetry = 200ms;
  ServedFarmer s(std::move(cfg), newPool());
  seedChanges({{1, "a", sha('a')}});
  addBox("b1");
  LogCapture logs;
  s.farmer().startBackground();
  // The listener's connection is cut as soon as it listens (its last statement a LISTEN).
  int64_t cut = 0;
  for (auto until = Clock::now() + 5s; cut == 0 && Clock::now() < until;) {
    cut = must(
              "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
              "WHERE datname = current_database() AND pid <> pg_backend_pid() "
              "AND query LIKE 'LISTEN%'")[0]
              .int64(0);
    if (cut == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(cut, 0) << "the listener never listened";
  auto start = Clock::now();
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

}  // namespace
}  // namespace kelvane::farmer::testing
