// The named queries against the real schema, above all the guarded ones whose "no row back"
// is a refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "schema_fixture.h"

namespace kelvane::farmer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Runs the named SQL statements against a real schema and checks both the rows they return and
// what they leave in the tables. A guarded statement carries its precondition in the SQL, so an
// accepted write returns one row and a refused one returns none. Tests set up rows with plain SQL,
// call the statement through run(), then read the tables back separately. Several tables of steps
// build on the state left by the step before, so their order matters. ageChanges() before a call
// and touched() after it show whether the call moved a change's activity time.
class QueriesTest : public testing::SchemaTest {
 protected:
  // A service account ignores the active argument and takes the column's default. For the others
  // the external id is derived from the name, so "op1@x" becomes "local:op1@x" and different names
  // do not clash.
  int64_t account(const std::string& name, bool active = true, bool service = false) {
    if (service) {
      return must("INSERT INTO account (email, name, service) VALUES ('', $1, true) RETURNING id",
                  {name})[0]
          .int64(0);
    }
    return must(
               "INSERT INTO account (external_id, email, name, active) "
               "VALUES ('local:' || $1::text, $1, $1, $2) RETURNING id",
               {name, active})[0]
        .int64(0);
  }
  // Can be called repeatedly, since the repo insert skips a row that is already there. Without a
  // branch name, change 2 gets "b2", which keeps branches distinct.
  void change(int64_t num, const std::string& head, std::optional<int64_t> author,
              const std::string& status = "in progress", const std::string& branch = "") {
    must("INSERT INTO repo (name, slug, owner) VALUES ('web', 'web', 'o') ON CONFLICT DO NOTHING");
    must(
        "INSERT INTO change (repo, num, head, author_id, status, branch) "
        "VALUES ('web', $1, $2, $3, $4, $5)",
        {num, head, author, status, branch.empty() ? fmt::format("b{}", num) : branch});
  }
  // One hour is well outside the one minute touched() looks back, so a slow test run does not blur
  // the two.
  void ageChanges() { must("UPDATE change SET updated_at = now() - interval '1 hour'"); }
  // The change must exist: the first row is read without checking that there is one.
  bool touched(int64_t num) {
    return must("SELECT updated_at > now() - interval '1 minute' FROM change WHERE num = $1",
                {num})[0]
        .boolean(0);
  }
};

TEST_F(QueriesTest, EveryQueryPreparesAgainstTheSchema) {
  for (std::string_view name : queryNames()) {
    // PREPARE has the server check table names, columns and types without running the statement.
    // DEALLOCATE frees the name, which the next query would otherwise find taken on the same
    // connection.
    auto r = pool().execScript(
        ctx_, fmt::format("PREPARE check_query AS {};\nDEALLOCATE check_query;", sql(name)));
    EXPECT_TRUE(r) << name << ": " << r.error().message();
  }
}

TEST_F(QueriesTest, InsertCommentGatesOnTheReviewedHead) {
  int64_t author = account("author@x"), reviewer = account("reviewer@x");
  change(1, "h1", author);
  change(2, "", author);
  change(3, "h3", std::nullopt);
  struct Case {
    std::string name;
    int64_t num;
    std::optional<int64_t> writer;
    std::string reviewed;
    bool accepted;
    std::optional<std::string> stored;  // reviewed_sha as stored
  };
  // On change 1, whose head is "h1", the reviewer must name "h1"; "old" or nothing is refused. The
  // author is let through either way, but a stale hash is stored as NULL. Change 2 has no head to
  // compare with, so the reviewer passes and again no hash is kept.
  const Case cases[] = {
      {"author, no sha", 1, author, "", true, std::nullopt},
      {"author, stale sha stored as none", 1, author, "old", true, std::nullopt},
      {"reviewer who read the head", 1, reviewer, "h1", true, "h1"},
      {"reviewer without a sha", 1, reviewer, "", false, {}},
      {"reviewer of an old head", 1, reviewer, "old", false, {}},
      {"anyone before the first push", 2, reviewer, "x", true, std::nullopt},
      {"change nobody here wrote", 3, reviewer, "h3", true, "h3"},
      {"no account, read the head", 3, std::nullopt, "h3", true, "h3"},
      {"no such change", 9, author, "", false, {}},
  };
  for (const auto& c : cases) {
    // An accepted case sets the activity time to now, so it has to be aged again or the next
    // refusal would look like a touch.
    ageChanges();
    db::Rows r = run("insert_comment", {"web", c.num, c.writer, "body", c.reviewed});
    ASSERT_EQ(r.size(), c.accepted ? 1u : 0u) << c.name;
    if (!c.accepted) {
      // Change 9 does not exist, so touched() would have no row to read.
      if (c.num != 9) {
        EXPECT_FALSE(touched(c.num)) << c.name;
      }
      continue;
    }
    EXPECT_TRUE(touched(c.num)) << c.name;
    EXPECT_EQ(r[0].text(2), c.stored.value_or("")) << c.name;
    // The returned column reads as empty when no hash was kept; reading the table itself tells
    // NULL from an empty string.
    db::Rows stored =
        must("SELECT reviewed_sha, author_id FROM comment WHERE id = $1", {r[0].int64(0)});
    EXPECT_EQ(stored[0].optText(0), c.stored) << c.name;
    EXPECT_EQ(stored[0].optInt64(1), c.writer) << c.name;
  }
  // Six of the nine cases are accepted, so the refused ones left no row behind.
  EXPECT_EQ(count("SELECT 1 FROM comment"), 6);
}

TEST_F(QueriesTest, OnlyTheAuthorEditsOrDeletesAComment) {
  int64_t author = account("author@x"), other = account("other@x");
  change(1, "h1", author);
  int64_t id = run("insert_comment", {"web", 1, author, "first", ""})[0].int64(0);

  struct Case {
    std::string name;
    int64_t editor;
    bool accepted;
  };
  // The refused edit runs first, while the body is still "first" and edited_at is still NULL.
  for (const Case& c : {Case{"someone else", other, false}, Case{"the author", author, true}}) {
    ageChanges();
    db::Rows r = run("update_comment", {id, c.editor, "edited by " + c.name});
    ASSERT_EQ(r.size(), c.accepted ? 1u : 0u) << c.name;
    EXPECT_EQ(touched(1), c.accepted) << c.name;
    db::Rows now = must("SELECT body, edited_at IS NOT NULL FROM comment WHERE id = $1", {id});
    EXPECT_EQ(now[0].text(0), c.accepted ? "edited by " + c.name : "first") << c.name;
    EXPECT_EQ(now[0].boolean(1), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_FALSE(r[0].isNull(1)) << "edited_at comes back";
    }
  }

  // The accepted edit has just touched the change, so it is aged once more to let the last check
  // show that deleting does not.
  ageChanges();
  EXPECT_TRUE(run("delete_comment", {id, other}).empty());
  EXPECT_EQ(count("SELECT 1 FROM comment"), 1);
  EXPECT_EQ(run("delete_comment", {id, author}).size(), 1u);
  EXPECT_EQ(count("SELECT 1 FROM comment"), 0);
  EXPECT_FALSE(touched(1)) << "deleting leaves the activity time";
  // A comment that is gone gives the same empty result as one the account may not change, so the
  // row count alone cannot tell a caller which it was.
  EXPECT_TRUE(run("delete_comment", {id, author}).empty());
  EXPECT_TRUE(run("update_comment", {id, author, "gone"}).empty());
}

TEST_F(QueriesTest, UpdateChangeMergedOnlyFromInProgress) {
  struct Case {
    std::string status;
    bool accepted;
  };
  const Case cases[] = {{"in progress", true}, {"merged", false}, {"closed", false}};
  int64_t num = 0;
  for (const auto& c : cases) {
    // A new change per status, numbered 1 to 3, keeps one merge from affecting the next case.
    change(++num, "h", std::nullopt, c.status);
    db::Rows r = run("update_change_merged", {"web", num, "m" + c.status, "merged", "in progress"});
    EXPECT_EQ(r.size(), c.accepted ? 1u : 0u) << c.status;
    db::Rows now = must("SELECT status, merge_sha FROM change WHERE num = $1", {num});
    EXPECT_EQ(now[0].text(0), c.accepted ? "merged" : c.status);
    EXPECT_EQ(now[0].text(1), c.accepted ? "m" + c.status : "");
  }
  // Change 1 was merged in the loop, so a second merge is refused and cannot replace the merge
  // hash. Change 99 does not exist and gives the same empty result.
  EXPECT_TRUE(run("update_change_merged", {"web", 1, "again", "merged", "in progress"}).empty());
  EXPECT_TRUE(run("update_change_merged", {"web", 99, "m", "merged", "in progress"}).empty());
}

TEST_F(QueriesTest, UpdateAccountActiveKeepsAnOperator) {
  int64_t op1 = account("op1@x", true), op2 = account("op2@x", false);
  int64_t svc = account("runner", false, true);
  struct Step {
    std::string name;
    int64_t id;
    bool active, accepted;
  };
  // The steps share state. At first op1 is the only active operator and cannot be switched off;
  // once op2 is active op1 can go, which leaves op2 as the one that must stay. Asking for the
  // state an account already has is refused too, as is activating a service.
  const Step steps[] = {
      {"deactivate the only operator", op1, false, false},
      {"activate the active", op1, true, false},
      {"deactivate the inactive", op2, false, false},
      {"activate a service", svc, true, false},
      {"activate a second operator", op2, true, true},
      {"deactivate one of two", op1, false, true},
      {"deactivate the last again", op2, false, false},
  };
  for (const auto& s : steps) {
    db::Rows r = run("update_account_active", {s.id, s.active});
    ASSERT_EQ(r.size(), s.accepted ? 1u : 0u) << s.name;
    if (s.accepted) {
      EXPECT_EQ(r[0].boolean(3), s.active) << s.name;
    }
  }
  EXPECT_TRUE(run("check_last_operator", {op2})[0].boolean(0));
  EXPECT_FALSE(run("check_last_operator", {op1})[0].boolean(0));
}

TEST_F(QueriesTest, TwoOperatorsDeactivatingEachOtherAtOnceLeaveOne) {
  int64_t op1 = account("op1@x"), op2 = account("op2@x");
  // The open transaction holds the first deactivation uncommitted. With two active operators at
  // this point, it is accepted.
  auto tx = pool().begin(ctx_);
  ASSERT_TRUE(tx);
  auto first = tx->query(ctx_, sql("update_account_active"), {op1, false});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  // Needs a thread and a second pooled connection of its own, because the call blocks until the
  // transaction ends.
  auto second = std::async(std::launch::async, [&] {
    Context ctx = Context::background();
    return pool().query(ctx, sql("update_account_active"), {op2, false});
  });
  // Without the wait, the second statement would still see op1 as active, both updates would pass
  // and no operator would be left.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "waits for the first";
  // Has to come before second.get(), which would otherwise wait for a statement that is itself
  // waiting for this commit.
  ASSERT_TRUE(tx->commit(ctx_));
  auto r = second.get();
  ASSERT_TRUE(r) << r.error().message();
  // Once released, the second statement takes the committed change into account, finds op2 to be
  // the last operator and refuses.
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(count("SELECT 1 FROM account WHERE active AND NOT service"), 1);
}

TEST_F(QueriesTest, SpendLoginCodeOnceAndSweepExpired) {
  auto soon = std::chrono::system_clock::now() + 5min;
  must("INSERT INTO login_code VALUES ('expired', now() - interval '1 second')");
  // Spending a code stores its hash, and that row is what makes the second attempt come back
  // empty.
  db::Rows first = run("spend_login_code", {"h1", soon});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text(0), "h1");
  EXPECT_TRUE(run("spend_login_code", {"h1", soon}).empty());
  EXPECT_EQ(count("SELECT 1 FROM login_code WHERE code_hash = 'expired'"), 0);
  // The row left is "h1"; the expired one was swept by the spending query itself, with no separate
  // cleanup call.
  EXPECT_EQ(count("SELECT 1 FROM login_code"), 1);
}

TEST_F(QueriesTest, FinalizeJobMovesAJobToItsResult) {
  change(1, "aaa", std::nullopt);
  queue("aaa", "", {"quiet", "loud"});
  struct Case {
    std::string name;
    std::string output;
    bool hasJob;
  };
  // The length of 10 is needed because building the string from the literal alone would stop at
  // the NUL, after 5 bytes. Neither the NUL nor the 0xff byte is valid in a UTF-8 text value, so
  // the output is passed as bytes.
  const Case cases[] = {
      {"quiet", "", true},
      {"loud", std::string("line\n\0bin\xff", 10), true},
      {"missing", "x", false},
  };
  for (const auto& c : cases) {
    std::optional<int64_t> runId;
    // The run id is read beforehand, because finalizing removes the job row that holds it.
    db::Rows job = must("SELECT run_id FROM job WHERE name = $1", {c.name});
    if (!job.empty()) runId = job[0].int64(0);
    db::Rows r = run("finalize_job", {"web", "aaa", "", c.name, "failure", "exit 1", 1234,
                                      db::Param::bytes(c.output)});
    ASSERT_EQ(r.size(), c.hasJob ? 1u : 0u) << c.name;
    EXPECT_EQ(count("SELECT 1 FROM job WHERE name = $1", {c.name}), 0) << c.name;
    db::Rows res =
        must("SELECT run_id, state, descr, elapsed_ms FROM result WHERE name = $1", {c.name});
    // With no job to finalize, no result may be written either.
    if (!c.hasJob) {
      EXPECT_TRUE(res.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(r[0].int64(0), *runId) << c.name;
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].int64(0), *runId);
    EXPECT_EQ(res[0].text(1), "failure");
    EXPECT_EQ(res[0].text(2), "exit 1");
    EXPECT_EQ(res[0].int64(3), 1234);
    // Empty output is not stored as an empty row: "quiet" gets none, and the flag in the finished
    // run's row says so.
    db::Rows out = run("fetch_run_output", {*runId});
    EXPECT_EQ(out.size(), c.output.empty() ? 0u : 1u) << c.name;
    if (!out.empty()) {
      EXPECT_EQ(out[0].bytes(0), c.output);
    }
    db::Rows done = run("fetch_run_done", {*runId});
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].boolean(4), !c.output.empty());
  }
  EXPECT_EQ(count("SELECT 1 FROM output"), 1);
}

TEST_F(QueriesTest, RetryKeepsAQueuedRunAndNumbersANewOneOtherwise) {
  change(1, "aaa", std::nullopt);
  queue("aaa", "", {"t"});
  int64_t queued = must("SELECT run_id FROM job")[0].int64(0);
  // The job is still queued, so the retry hands back its existing run id instead of adding a run.
  db::Rows again = run("insert_retry_job", {"web", "aaa", "", "t"});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].int64(0), queued);
  EXPECT_EQ(count("SELECT 1 FROM run"), 1) << "no run numbered for nothing";

  // Finalizing removes the queued job, so the same retry call now has to create one with a higher
  // run id.
  run("finalize_job", {"web", "aaa", "", "t", "failure", "", 1, db::Param::bytes("")});
  db::Rows retried = run("insert_retry_job", {"web", "aaa", "", "t"});
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_GT(retried[0].int64(0), queued);
  EXPECT_EQ(must("SELECT run_id FROM job")[0].int64(0), retried[0].int64(0));
  ASSERT_TRUE(run("check_job_is_live", {"web", "aaa", "", "t"})[0].boolean(0));

  // The commit's checks show the retry as running, newer than its failed result.
  db::Rows checks = run("fetch_commit_jobs", {"web", "aaa", 100});
  // The failed result and the new job share a name and are merged into one row, where the newer
  // run wins.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].int64(2), retried[0].int64(0));
  EXPECT_EQ(checks[0].text(3), "pending");
  EXPECT_EQ(checks[0].text(4), "running");
  EXPECT_EQ(run("fetch_run_live", {retried[0].int64(0)}).size(), 1u);
  EXPECT_TRUE(run("fetch_run_live", {queued}).empty());
}

TEST_F(QueriesTest, UpdateChangeHeadTellsTheFirstPush) {
  change(1, "", std::nullopt, "in progress", "fix");
  change(2, "m", std::nullopt, "merged", "old");
  struct Step {
    std::string name, branch, head;
    bool found, first;
  };
  // The first push is recognised by the empty head that change 1 starts with. After "h1" is
  // stored, "h2" counts as a later one. Change 2 is merged, so a push to its branch finds nothing
  // to update.
  const Step steps[] = {
      {"first push", "fix", "h1", true, true},
      {"later push", "fix", "h2", true, false},
      {"branch without a change", "other", "h3", false, false},
      {"branch of a merged change", "old", "h4", false, false},
  };
  for (const auto& s : steps) {
    db::Rows r = run("update_change_head", {"web", s.branch, s.head, "in progress"});
    ASSERT_EQ(r.size(), s.found ? 1u : 0u) << s.name;
    if (!s.found) continue;
    EXPECT_EQ(r[0].int64(0), 1) << s.name;
    EXPECT_EQ(r[0].boolean(1), s.first) << s.name;
  }
  // The refused push must leave the merged change's head as it was.
  EXPECT_EQ(must("SELECT head FROM change WHERE num = 2")[0].text(0), "m");
}

TEST_F(QueriesTest, FetchChangesFilters) {
  change(1, "", std::nullopt, "in progress");
  change(2, "", std::nullopt, "merged");
  must("INSERT INTO repo (name, slug, owner) VALUES ('api', 'api', 'o')");
  // The status is left to the column's default, which the filter below counts as "in progress":
  // change 1 of web and this one make two.
  must("INSERT INTO change (repo, num) VALUES ('api', 1)");
  struct Case {
    std::string repo, status;
    size_t want;
  };
  // An empty repo or status leaves that filter off, so two empty values return all three changes,
  // while an unknown repo gives no rows rather than an error.
  for (const Case& c : {Case{"", "", 3}, Case{"web", "", 2}, Case{"", "in progress", 2},
                        Case{"web", "merged", 1}, Case{"nope", "", 0}}) {
    EXPECT_EQ(run("fetch_changes", {c.repo, c.status, 50}).size(), c.want)
        << c.repo << "/" << c.status;
  }
  // The last parameter caps the rows: three changes match and one comes back.
  EXPECT_EQ(run("fetch_changes", {"", "", 1}).size(), 1u);
}

}  // namespace
}  // namespace kelvane::farmer
