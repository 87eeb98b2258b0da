// The schema's own behaviour: job assignment, notifications, uniqueness and cascades.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "schema_fixture.h"

namespace kelvane::farmer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Channels = std::vector<std::string>;

// Writes rows with plain SQL and named queries and checks what the database does by itself in
// answer: which box gets which job, which channels are notified, which rows are refused and which
// are deleted along with others. The assignment tests depend on the order of their steps, since
// adding a box, queueing a job, finishing one or moving a head can each set off a pass that pairs
// free boxes with queued jobs. Tests with a table mostly call SetUp() again for each case, so that
// no rows carry over.
class AssignmentTest : public testing::SchemaTest {};

// No open change has head aaa once change 1 moves to ccc, so its jobs go, both the two on boxes
// and the one still queued. The freed boxes then pick from bbb by depth: "web/ui" first, "web"
// second, and the root directory is left waiting.
TEST_F(AssignmentTest, HeadMoveWithdrawsOldJobsAndFreesBoxesForDeepestNext) {
  seedChanges({{1, "fix", "aaa"}, {2, "docs", "bbb"}});
  addBox("b1");
  addBox("b2");
  queue("aaa", "", {"test", "lint", "vet"});
  EXPECT_EQ(assignedJobs().size(), 2u);
  queue("bbb", "", {"shallow"});
  queue("bbb", "web/ui", {"deep"});
  queue("bbb", "web", {"mid"});
  // One aaa job that found no box, plus the three of bbb.
  ASSERT_EQ(queuedJobs().size(), 4u);

  Channels got = notified([&] { must("UPDATE change SET head = 'ccc' WHERE num = 1"); });

  // The matcher ignores order but not number: each channel arrives once, although several jobs and
  // both boxes were touched.
  EXPECT_THAT(got, UnorderedElementsAre("state_wakeup", "change_wakeup"));
  EXPECT_EQ(count("SELECT 1 FROM job WHERE sha = 'aaa'"), 0);
  EXPECT_EQ(count("SELECT 1 FROM run WHERE sha = 'aaa'"), 3) << "runs stay as history";
  EXPECT_THAT(assignedJobs(), UnorderedElementsAre("bbb web/ui/deep", "bbb web/mid"));
  EXPECT_THAT(queuedJobs(), ElementsAre("bbb /shallow"));
}

// Jobs belong to a commit, not to a change. Change 2 still has head aaa, so the job must stay on
// its box when change 1 moves away.
TEST_F(AssignmentTest, HeadSharedWithAnotherOpenChangeKeepsItsJobs) {
  seedChanges({{1, "fix", "aaa"}, {2, "fix-copy", "aaa"}});
  addBox("b1");
  queue("aaa", "", {"test"});
  must("UPDATE change SET head = 'ccc' WHERE num = 1");
  EXPECT_THAT(assignments(),
              ElementsAre(std::pair<const std::string, std::string>("b1", "aaa /test")));
}

TEST_F(AssignmentTest, FinishedJobFreesItsBoxForTheDeepestQueuedJob) {
  seedChanges({{1, "fix", "aaa"}});
  addBox("b1");
  // One statement queues several directories; the box takes the deepest.
  must(
      "INSERT INTO run (repo, sha, dir, name) SELECT 'web', 'aaa', d, 'n' "
      "FROM unnest(ARRAY['', 'x/y/z', 'x', 'x/y']) d");
  must(
      "INSERT INTO job (repo, sha, dir, name, run_id) "
      "SELECT repo, sha, dir, name, id FROM run WHERE name = 'n'");
  // Depth is the number of directory levels: x/y/z has three, x/y two, x one and the root none.
  // The insert order, with the root first, has no effect.
  EXPECT_THAT(assignedJobs(), ElementsAre("aaa x/y/z/n"));

  Channels got = notified([&] {
    run("finalize_job", {"web", "aaa", "x/y/z", "n", "success", "", 10, db::Param::bytes("ok")});
  });
  // The stored result sends report and the change of jobs sends state_wakeup. The change row is
  // not written, so change_wakeup is absent.
  EXPECT_THAT(got, UnorderedElementsAre("state_wakeup", "report"));
  // With the three-level job finished, x/y is the deepest one left.
  EXPECT_THAT(assignedJobs(), ElementsAre("aaa x/y/n"));
}

// Boxes go round the heads that have queued jobs, deepest first within each head, whatever the
// depth of another head's jobs. Each case queues its first jobs, brings its boxes, queues its
// later jobs, then finishes running jobs oldest first until none is left; want is the order in
// which the boxes took the jobs.
TEST_F(AssignmentTest, BoxesTakeTurnsBetweenHeadsDeepestFirstWithinEach) {
  using Jobs = std::vector<std::tuple<std::string, std::string, std::string>>;  // sha, dir, name
  struct Case {
    std::string name;
    int boxes;
    Jobs first, later;
    std::vector<std::string> want;
  };
  // In the first case the box takes j1 from aaa, then k1 from bbb although its directory is
  // shallower, then j2, k2 and finally j3, as bbb has nothing left. In the second both boxes are
  // already on aaa when bbb arrives, so k1 gets the first box that comes free, ahead of j3.
  const Case cases[] = {
      {"one box alternates between a deep push and a later shallow one",
       1,
       {{"aaa", "a/b/c", "j1"}, {"aaa", "a/b/c", "j2"}, {"aaa", "", "j3"}},
       {{"bbb", "x", "k1"}, {"bbb", "", "k2"}},
       {"aaa a/b/c/j1", "bbb x/k1", "aaa a/b/c/j2", "bbb /k2", "aaa /j3"}},
      {"a later root check takes the next free box from a deep push",
       2,
       {{"aaa", "a/b/c/d", "j1"},
        {"aaa", "a/b/c/d", "j2"},
        {"aaa", "a/b/c/d", "j3"},
        {"aaa", "a/b/c/d", "j4"}},
       {{"bbb", "", "k1"}},
       {"aaa a/b/c/d/j1", "aaa a/b/c/d/j2", "bbb /k1", "aaa a/b/c/d/j3", "aaa a/b/c/d/j4"}},
      {"one head alone goes deepest first",
       1,
       {{"aaa", "", "r"}, {"aaa", "x/y", "deep"}, {"aaa", "x", "mid"}},
       {},
       {"aaa x/y/deep", "aaa x/mid", "aaa /r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh database per case
    seedChanges({{1, "fix", "aaa"}, {2, "docs", "bbb"}});
    auto queueAll = [&](const Jobs& jobs) {
      // One statement per job, as pushes of one Checkfile each would.
      for (const auto& [sha, dir, name] : jobs) queue(sha, dir, {name});
    };
    // These jobs are queued before any box exists, so the first box chooses among all of them and
    // not just the first one inserted.
    queueAll(c.first);
    for (int i = 0; i < c.boxes; i++) addBox(fmt::format("b{}", i));
    std::vector<std::string> took, running;  // running: oldest first
    // Adds the jobs that have appeared on boxes since the last call to both lists. Jobs that start
    // between two calls are added in sorted order, which is why the two-box case can expect j1
    // before j2. Afterwards one job finishes at a time, so the order in took is the order of
    // assignment.
    auto follow = [&] {
      std::set<std::string> now = assignedJobs();
      for (const auto& j : now) {
        if (std::find(running.begin(), running.end(), j) == running.end()) {
          running.push_back(j);
          took.push_back(j);
        }
      }
    };
    follow();
    queueAll(c.later);
    follow();
    // The loop ends when the last finished job brings no new one. If a pass left a job behind, the
    // count of jobs after the loop would not be zero.
    while (!running.empty()) {
      std::string done = running.front();
      running.erase(running.begin());
      // The commits here have three letters and are followed by a space: "aaa a/b/c/j1" gives
      // "aaa" and "a/b/c/j1".
      auto [sha, rest] = std::pair(done.substr(0, 3), done.substr(4));
      // The last slash separates directory and name, since a directory may contain slashes itself.
      // For "/k2" it is at position 0, which gives the empty root directory and the name "k2".
      size_t slash = rest.rfind('/');
      run("finalize_job", {"web", sha, rest.substr(0, slash), rest.substr(slash + 1), "success", "",
                           10, db::Param::bytes("")});
      follow();
    }
    EXPECT_THAT(took, ElementsAreArray(c.want));
    EXPECT_EQ(count("SELECT 1 FROM job"), 0);
  }
}

// No change has head zzz, and mmm is the head of a merged change only. Jobs for either are deleted
// even though b1 is free to run them.
TEST_F(AssignmentTest, JobsNobodyWaitsOnAreDeletedNotAssigned) {
  seedChanges({{1, "fix", "aaa"}});
  must(
      "INSERT INTO change (repo, num, branch, head, status) "
      "VALUES ('web', 2, 'old', 'mmm', 'merged')");
  addBox("b1");
  queue("zzz", "", {"orphan"});
  queue("mmm", "", {"landed"});
  EXPECT_THAT(assignments(), IsEmpty());
  EXPECT_EQ(count("SELECT 1 FROM job"), 0);
  // A job for an open head still gets the box, so the empty results above do not come from a box
  // that takes nothing.
  queue("aaa", "", {"test"});
  EXPECT_THAT(assignedJobs(), ElementsAre("aaa /test"));
}

// A change that stops being open leaves its head's jobs to nobody: they go, queued or on a box,
// and the box takes another head's job. Edits that keep the change open run no pass.
TEST_F(AssignmentTest, ClosingOrMergingAChangeWithdrawsItsJobs) {
  struct Case {
    std::string name, sql;
    bool withdrawn;
  };
  // The title edit also assigns status to itself, which must not count as a change of status.
  // Change 3 does close, but its head ccc has no jobs, so nothing is withdrawn and state_wakeup is
  // not sent.
  const Case cases[] = {
      {"closed", "UPDATE change SET status = 'closed', updated_at = now() WHERE num = 1", true},
      {"merged", "UPDATE change SET status = 'merged', merge_sha = 'm1' WHERE num = 1", true},
      {"title edit", "UPDATE change SET title = 't', status = status WHERE num = 1", false},
      {"another change closed", "UPDATE change SET status = 'closed' WHERE num = 3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh database per case
    seedChanges({{1, "fix", "aaa"}, {2, "docs", "bbb"}, {3, "idle", "ccc"}});
    addBox("b1");
    queue("aaa", "sub", {"test"});
    queue("aaa", "", {"lint"});
    queue("bbb", "", {"doc"});
    // The job in "sub" was queued first and took the only box. The other two wait, so a withdrawal
    // has to remove one running and one queued job of aaa.
    ASSERT_THAT(assignedJobs(), ElementsAre("aaa sub/test"));

    Channels got = notified([&] { must(c.sql); });
    if (c.withdrawn) {
      EXPECT_THAT(got, UnorderedElementsAre("state_wakeup", "change_wakeup"));
      EXPECT_EQ(count("SELECT 1 FROM job WHERE sha = 'aaa'"), 0);
      EXPECT_EQ(count("SELECT 1 FROM run WHERE sha = 'aaa'"), 2) << "runs stay as history";
      EXPECT_THAT(assignedJobs(), ElementsAre("bbb /doc"));
      // The withdrawn job's report finds no job: nothing is stored.
      EXPECT_TRUE(run("finalize_job",
                      {"web", "aaa", "sub", "test", "success", "", 10, db::Param::bytes("late")})
                      .empty());
      EXPECT_EQ(count("SELECT 1 FROM result"), 0);
    } else {
      EXPECT_THAT(got, ElementsAre("change_wakeup"));
      EXPECT_THAT(assignedJobs(), ElementsAre("aaa sub/test"));
      // The running job and the two queued ones, as before the edit.
      EXPECT_EQ(count("SELECT 1 FROM job"), 3);
    }
  }
}

TEST_F(AssignmentTest, OneJobPerBoxAndOneBoxPerJob) {
  seedChanges({{1, "fix", "aaa"}});
  for (int i = 0; i < 5; i++) addBox(fmt::format("b{}", i));
  queue("aaa", "", {"j1", "j2", "j3"});
  // Five boxes but three jobs, so two boxes stay free. The map is keyed by box and the set by job,
  // so equal sizes mean that no job is on two boxes.
  EXPECT_EQ(assignments().size(), 3u);
  EXPECT_EQ(assignedJobs().size(), 3u);
  queue("aaa", "sub", {"j4", "j5", "j6", "j7"});
  EXPECT_EQ(assignments().size(), 5u);
  EXPECT_EQ(assignedJobs().size(), 5u);
  // Of the four new jobs two fill the free boxes and two wait.
  EXPECT_EQ(queuedJobs().size(), 2u);
  // The new jobs lie deeper than the three running ones but must not push them off. Depth decides
  // only what a free box takes next.
  EXPECT_EQ(count("SELECT 1 FROM job j JOIN assignment a USING (repo, sha, dir, name) "
                  "WHERE j.dir = ''"),
            3)
      << "a box keeps its job";
}

TEST_F(AssignmentTest, KnownBoxPingRunsNoPassAndWakesNobody) {
  seedChanges({{1, "fix", "aaa"}});
  addBox("b1");
  // Queue a job behind the triggers' back, so that any assignment pass would pair it.
  {
    auto tx = pool().begin(ctx_);
    ASSERT_TRUE(tx);
    // In the replica role PostgreSQL does not fire ordinary triggers, so the job is stored without
    // a pass. SET LOCAL ends with the transaction, and later statements fire triggers as usual.
    ASSERT_TRUE(tx->query(ctx_, "SET LOCAL session_replication_role = replica"));
    ASSERT_TRUE(tx->query(ctx_,
                          "INSERT INTO run (repo, sha, dir, name) "
                          "VALUES ('web', 'aaa', '', 'test')"));
    ASSERT_TRUE(tx->query(ctx_, "INSERT INTO job SELECT repo, sha, dir, name, id FROM run"));
    ASSERT_TRUE(tx->commit(ctx_));
  }
  // Sets the time back so that the ping's own update can be told apart from the one addBox made
  // moments ago.
  must("UPDATE box SET last_seen_at = now() - interval '1 minute'");

  Channels got = notified([&] { run("upsert_box", {"b1", "new-host"}); });
  EXPECT_THAT(got, IsEmpty());
  // The planted job is still waiting beside a free box, which shows that no pass ran at all, not
  // just that no one was notified.
  EXPECT_THAT(assignments(), IsEmpty());
  EXPECT_EQ(count("SELECT 1 FROM box WHERE host = 'new-host' AND last_seen_at > now() - "
                  "interval '10 seconds'"),
            1);

  // A box the table does not know yet is an insert, and that does run a pass. It finds the planted
  // job, and since there is only one, one assignment results.
  got = notified([&] { addBox("b2"); });
  EXPECT_THAT(got, ElementsAre("state_wakeup"));
  EXPECT_EQ(assignments().size(), 1u);
}

TEST_F(AssignmentTest, DeletedBoxHandsItsJobToAFreeBox) {
  seedChanges({{1, "fix", "aaa"}});
  addBox("b1");
  queue("aaa", "", {"test"});
  addBox("b2");
  ASSERT_EQ(assignments().begin()->first, "b1");
  Channels got = notified([&] { must("DELETE FROM box WHERE id = 'b1'"); });
  EXPECT_THAT(got, ElementsAre("state_wakeup"));
  EXPECT_THAT(assignments(),
              ElementsAre(std::pair<const std::string, std::string>("b2", "aaa /test")));
  // Stale boxes go the same way.
  must("UPDATE box SET last_seen_at = now() - interval '1 minute'");
  // Both boxes were last seen a minute ago, which is over the 30 seconds, so both are deleted. The
  // job goes back to the queue and is not lost, because change 1 is still open.
  ASSERT_TRUE(run("check_stale_boxes", {"30s"})[0].boolean(0));
  run("delete_stale_boxes", {"30s"});
  EXPECT_THAT(assignments(), IsEmpty());
  EXPECT_THAT(queuedJobs(), ElementsAre("aaa /test"));
}

TEST_F(AssignmentTest, ThousandsOfFreeBoxesTakeJobsFromOneInsert) {
  seedChanges({{1, "fix", "aaa"}});
  must("INSERT INTO box (id, host) SELECT 'box-' || g, 'h' FROM generate_series(1, 1500) g");
  std::vector<std::string> names;
  for (int i = 0; i < 2000; i++) names.push_back(fmt::format("job-{}", i));
  // The names go in as one array, so the pass has to pair many rows at once: 1500 boxes take 1500
  // of the 2000 jobs and 500 wait.
  queue("aaa", "", names);
  EXPECT_EQ(count("SELECT 1 FROM job"), 2000);
  EXPECT_EQ(assignments().size(), 1500u);
  EXPECT_EQ(queuedJobs().size(), 500u);
}

TEST_F(AssignmentTest, ConcurrentPassesLoseNoJobAndLeaveNoBoxIdle) {
  // The writers make 6 * 40 = 240 jobs. There are 150 / 2 = 75 boxes at the start, and the three
  // even writers add one in each of their four transactions, so 75 + 12 = 87 in the end.
  constexpr int kWriters = 6, kJobsEach = 40, kBoxes = 150;
  std::vector<std::tuple<int64_t, std::string, std::string>> changes;
  for (int w = 0; w < kWriters; w++) {
    // Each writer has an open change with a head of its own, so its jobs are wanted and are not
    // deleted as orphans.
    changes.emplace_back(w + 1, fmt::format("b{}", w), fmt::format("sha{}", w));
  }
  seedChanges(changes);
  must("INSERT INTO box (id, host) SELECT 'box-' || g, 'h' FROM generate_series(1, $1) g",
       {kBoxes / 2});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      Context ctx = Context::background();
      // Four transactions of ten jobs each, so that passes of different writers overlap while
      // earlier work is still uncommitted.
      for (int i = 0; i < kJobsEach; i += 10) {
        auto tx = pool().begin(ctx);
        if (!tx) {
          failures++;
          continue;
        }
        bool ok = true;
        for (int k = i; k < i + 10 && ok; k++) {
          // One statement inserts the run and then the job with the run's new id. Within a
          // writer's commit the name n{k} does not repeat, so the inserts do not collide.
          auto r = tx->query(
              ctx,
              "WITH r AS (INSERT INTO run (repo, sha, dir, name) "
              "VALUES ('web', $1, $2, $3) RETURNING *) "
              "INSERT INTO job SELECT repo, sha, dir, name, id FROM r",
              {fmt::format("sha{}", w), fmt::format("d{}", k % 3), fmt::format("n{}", k)});
          if (!r) ADD_FAILURE() << r.error().message();
          ok = r.has_value();
        }
        // Half the writers also bring a box in the same transaction, so passes started by new
        // boxes compete with those started by new jobs.
        if (w % 2 == 0) {
          ok = ok && tx->query(ctx, "INSERT INTO box (id, host) VALUES ($1, 'h')",
                               {fmt::format("late-{}-{}", w, i)})
                         .has_value();
        }
        if (!ok || !tx->commit(ctx)) {
          failures++;
          ADD_FAILURE() << "writer " << w;
        }
      }
    });
  }
  // The counts below are final only after the last commit, and the threads use locals of this test
  // by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int64_t boxes = count("SELECT 1 FROM box");
  EXPECT_EQ(count("SELECT 1 FROM job"), kWriters * kJobsEach);
  // With 87 boxes and 240 jobs the smaller number is 87: each box must have a job. A box left idle
  // by two passes that missed each other's rows would make the count too low.
  EXPECT_EQ(static_cast<int64_t>(assignments().size()),
            std::min<int64_t>(boxes, kWriters * kJobsEach));
}

class NotificationTest : public testing::SchemaTest {};

// The cases share one database and build on each other, so their order matters: change 2 is
// created, moved, closed and finally deleted, and the comment and the result are added before they
// are edited and removed.
TEST_F(NotificationTest, WhatEachWriteWakes) {
  seedChanges({{1, "fix", "aaa"}});
  must("INSERT INTO account (external_id, email, name) VALUES ('local:a@x', 'a@x', 'A')");
  must("INSERT INTO service (repo, name) VALUES ('web', 'api-prod')");
  // The first run in a fresh database, which the result case refers to as run_id 1.
  must("INSERT INTO run (repo, sha, dir, name) VALUES ('web', 'aaa', '', 't')");
  struct Case {
    std::string name, sql;
    Channels want;
  };
  // Closing change 2 sends no state_wakeup because no job waits on its head. Editing a result
  // sends nothing, while adding or deleting one sends report.
  const Case cases[] = {
      {"new change",
       "INSERT INTO change (repo, num, branch) VALUES ('web', 2, 'b2')",
       {"state_wakeup", "change_wakeup"}},
      {"head move",
       "UPDATE change SET head = 'bbb' WHERE num = 2",
       {"state_wakeup", "change_wakeup"}},
      {"title edit",
       "UPDATE change SET title = 't', updated_at = now() WHERE num = 1",
       {"change_wakeup"}},
      {"status change", "UPDATE change SET status = 'closed' WHERE num = 2", {"change_wakeup"}},
      {"comment",
       "INSERT INTO comment (repo, num, body) VALUES ('web', 1, 'hi')",
       {"change_wakeup"}},
      {"comment edit", "UPDATE comment SET body = 'hey'", {"change_wakeup"}},
      {"comment delete", "DELETE FROM comment", {"change_wakeup"}},
      {"deploy",
       "INSERT INTO deploy (repo, service, sha) VALUES ('web', 'api-prod', 'aaa')",
       {"change_wakeup"}},
      {"result",
       "INSERT INTO result (run_id, repo, sha, dir, name, elapsed_ms, state, descr) "
       "VALUES (1, 'web', 'aaa', '', 't', 5, 'success', '')",
       {"report"}},
      {"result update", "UPDATE result SET descr = 'x'", {}},
      {"result delete", "DELETE FROM result", {"report"}},
      {"change delete", "DELETE FROM change WHERE num = 2", {"state_wakeup", "change_wakeup"}},
  };
  for (const auto& c : cases) {
    Channels got = notified([&] { must(c.sql); });
    // Multisets ignore the order of arrival but keep repeats, so a channel notified twice fails
    // the case.
    std::multiset<std::string> gotSet(got.begin(), got.end()), want(c.want.begin(), c.want.end());
    EXPECT_EQ(gotSet, want) << c.name;
  }
}

class ConstraintTest : public testing::SchemaTest {};

TEST_F(ConstraintTest, UniquenessTheApplicationReliesOn) {
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    std::string sql;
    std::string_view sqlstate;  // empty: succeeds
  };
  const std::string change = "INSERT INTO change (repo, num, branch, merge_sha, status) VALUES ";
  const std::string account = "INSERT INTO account (external_id, email, name, service) VALUES ";
  // Several rules hold for part of the rows only, so cases come in pairs that show both sides. A
  // branch is unique among open changes of one repo and only if it is not empty, and a merge
  // commit only if it is not empty. Emails are compared without regard to case, but services may
  // share the empty one.
  const Case cases[] = {
      {"second open change on a branch",
       {change + "('web', 1, 'fix', '', 'in progress')"},
       change + "('web', 2, 'fix', '', 'in progress')",
       db::kUniqueViolation},
      {"branch reused once merged",
       {change + "('web', 1, 'fix', 'm1', 'merged')"},
       change + "('web', 2, 'fix', '', 'in progress')",
       ""},
      {"branch reused once closed",
       {change + "('web', 1, 'fix', '', 'closed')"},
       change + "('web', 2, 'fix', '', 'in progress')",
       ""},
      {"same branch in another repo",
       {change + "('web', 1, 'fix', '', 'in progress')"},
       change + "('api', 1, 'fix', '', 'in progress')",
       ""},
      {"two changes without a branch",
       {change + "('web', 1, '', '', 'in progress')"},
       change + "('web', 2, '', '', 'in progress')",
       ""},
      {"two changes without a merge commit",
       {change + "('web', 1, 'a', '', 'closed')"},
       change + "('web', 2, 'b', '', 'closed')",
       ""},
      {"one landed commit, two changes",
       {change + "('web', 1, 'a', 'm1', 'merged')"},
       change + "('web', 2, 'b', 'm1', 'merged')",
       db::kUniqueViolation},
      {"unknown status", {}, change + "('web', 1, 'a', '', 'draft')", db::kCheckViolation},
      {"second commit policy row",
       {"INSERT INTO commit_policy (pattern) VALUES ('x')"},
       "INSERT INTO commit_policy (id, pattern) VALUES (2, 'y')",
       db::kCheckViolation},
      {"person without a profile", {}, account + "(NULL, 'a@x', 'A', false)", db::kCheckViolation},
      {"two services of one name",
       {account + "(NULL, '', 'runner', true)"},
       account + "(NULL, '', 'runner', true)",
       db::kUniqueViolation},
      {"a person named like a service",
       {account + "(NULL, '', 'runner', true)"},
       account + "('local:r@x', 'r@x', 'runner', false)",
       ""},
      {"one email in two cases",
       {account + "('local:a@x', 'Ada@X', 'A', false)"},
       account + "('workos:1', 'ada@x', 'B', false)",
       db::kUniqueViolation},
      {"services share the empty email",
       {account + "(NULL, '', 'runner', true)"},
       account + "(NULL, '', 'deployer', true)",
       ""},
      {"unknown backup place",
       {},
       "INSERT INTO repo (name, slug, owner, backup) "
       "VALUES ('x', 'x', 'o', 'tape')",
       db::kCheckViolation},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh database per case
    // A fresh database has no repos, and the cases refer to both of these.
    must("INSERT INTO repo (name, slug, owner) VALUES ('web', 'web', 'o'), ('api', 'api', 'o')");
    for (const auto& s : c.setup) must(s);
    // Not must(), because many cases expect this statement to fail.
    auto r = pool().query(ctx_, c.sql);
    if (c.sqlstate.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Comparing the code makes sure the row was refused by the expected kind of rule and not,
      // say, by a missing repo or a typing error.
      EXPECT_EQ(db::sqlState(r.error()), c.sqlstate) << c.name << ": " << r.error().message();
    }
  }
}

TEST_F(ConstraintTest, DeletesCascadeToDerivedRows) {
  seedChanges({{1, "fix", "aaa"}});
  must("INSERT INTO comment (repo, num, body) VALUES ('web', 1, 'a'), ('web', 1, 'b')");
  addBox("b1");
  queue("aaa", "", {"t"});
  // Without an assignment at this point, the empty list after the delete would prove nothing.
  ASSERT_EQ(assignments().size(), 1u);
  must("DELETE FROM job");
  EXPECT_THAT(assignments(), IsEmpty());
  must("DELETE FROM change");
  // Change 1 had two comments, and both go with it.
  EXPECT_EQ(count("SELECT 1 FROM comment"), 0);
}

TEST_F(ConstraintTest, LiveDeployIsTheLatestWithTiesToTheHigherId) {
  must("INSERT INTO repo (name, slug, owner) VALUES ('web', 'web', 'o')");
  must("INSERT INTO service (repo, name) VALUES ('web', 'api-prod'), ('web', 'api-staging')");
  // A statement of its own, so this deploy gets an earlier time than the next two and loses to
  // both.
  must("INSERT INTO deploy (repo, service, sha) VALUES ('web', 'api-prod', 'old')");
  // One statement: both rows get the same deployed_at.
  must(
      "INSERT INTO deploy (repo, service, sha) VALUES ('web', 'api-prod', 'first'), "
      "('web', 'api-prod', 'second')");
  db::Rows live = run("fetch_services", {""});
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].text(1), "api-prod");
  // "first" and "second" tie on time, and "second" was inserted later and has the higher id.
  EXPECT_EQ(live[0].text(3), "second");
  EXPECT_EQ(live[1].text(1), "api-staging");
  // A service without a deploy is still listed: column 2 is null, but the commit in column 3 comes
  // back as empty text, so it can be read without a null check.
  EXPECT_TRUE(live[1].isNull(2)) << "never shipped";
  EXPECT_EQ(live[1].text(3), "");
}

}  // namespace
}  // namespace kelvane::farmer
