// Reading checks and runs against PostgreSQL: a commit's checks, runs found by number (however
// large the number), outputs, and the head questions.
#include <gtest/gtest.h>

#include <limits>

#include "farmer/jobs/runs_read.h"
#include "schema_fixture.h"

namespace kelvane::farmer::testing {
namespace {

// Head of the one change SetUp() seeds, and the commit whose checks the tests queue and finish.
const std::string kHead = "0123456789abcdef0123456789abcdef01234567";
// No change has this head until HeadQuestions inserts some, so CommitJobs can use it as a commit
// without checks.
const std::string kOld = "89abcdef0123456789abcdef0123456789abcdef";

class RunsReadDb : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    seedChanges({{1, "WEB-1", kHead}});
  }
  // Looks the number up in the job table and takes row 0 unchecked, so the check needs a row there
  // at the time of the call. FindRunThroughItsLife fetches both numbers before it finishes either
  // check.
  int64_t runOf(const std::string& dir, const std::string& name) {
    return must("SELECT run_id FROM job WHERE sha = $1 AND dir = $2 AND name = $3",
                {kHead, dir, name})[0]
        .int64(0);
  }
  void finish(const std::string& dir, const std::string& name, const std::string& state,
              const std::string& output) {
    // A finished check gets "desc " plus its name and 1234 ms, which CommitJobs expects back. The
    // output is bound as bytes, so a NUL inside it does not cut it short.
    db::Rows r = run("finalize_job", {"web", kHead, dir, name, state, "desc " + name, int64_t{1234},
                                      db::Param::bytes(output)});
    EXPECT_EQ(r.size(), 1u);
  }
};

TEST_F(RunsReadDb, FindRunThroughItsLife) {
  queue(kHead, "/web", {"lint", "test"});
  int64_t lint = runOf("/web", "lint"), test = runOf("/web", "test");
  core::Job lintJob{"web", kHead, "/web", "lint"};

  auto live = jobs::findRun(ctx_, pool(), lint);
  ASSERT_TRUE(live) << live.error().message();
  // Comparing the whole struct also checks the flags not named here: a queued run must not claim
  // to be done or to have output.
  EXPECT_EQ(*live, (jobs::RunLookup{.ID = lint, .Job = lintJob, .Live = true}));

  // The explicit length 7 keeps the NUL and the "put" after it; built from the bare literal, the
  // string would stop at "out".
  finish("/web", "lint", "success", std::string("out\0put", 7));
  finish("/web", "test", "failure", "");
  auto done = jobs::findRun(ctx_, pool(), lint);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, (jobs::RunLookup{.ID = lint, .Job = lintJob, .Done = true, .HasOutput = true}));
  auto quiet = jobs::findRun(ctx_, pool(), test);
  ASSERT_TRUE(quiet && *quiet);
  EXPECT_TRUE((*quiet)->Done);
  EXPECT_FALSE((*quiet)->HasOutput);

  auto out = jobs::runOutput(ctx_, pool(), lint);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, std::string("out\0put", 7));
  auto none = jobs::runOutput(ctx_, pool(), test);
  ASSERT_TRUE(none) << none.error().message();
  // The run was finished with an empty output, which reads back as no output at all, not as an
  // empty string.
  EXPECT_FALSE(*none);

  // A result recorded before runs were numbered is found by its own id.
  int64_t legacy = must(
                       "INSERT INTO result (repo, sha, dir, name, elapsed_ms, state, descr) "
                       "VALUES ('web', $1, '/', 'old', 1, 'success', '') RETURNING id",
                       {kHead})[0]
                       .int64(0);
  auto old = jobs::findRun(ctx_, pool(), legacy);
  ASSERT_TRUE(old && *old) << (old ? "none" : old.error().message());
  EXPECT_EQ(**old,
            (jobs::RunLookup{.ID = legacy, .Job = {"web", kHead, "/", "old"}, .Done = true}));
}

// Run numbers come from page addresses and requests as 64-bit numbers; the columns are 32-bit.
// A number nobody issued is not found, whatever its size.
TEST_F(RunsReadDb, NumbersNeverIssuedAreNotFound) {
  queue(kHead, "/", {"lint"});
  // 1 << 31 is 2147483648, one more than a signed 32-bit column can hold, and the next number lies
  // that far above a run that exists. Such values have to give "not found", neither a range error
  // nor that run.
  for (int64_t n : {int64_t{0}, int64_t{999}, int64_t{-1}, int64_t{1} << 31,
                    (int64_t{1} << 31) + runOf("/", "lint"), std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min()}) {
    auto got = jobs::findRun(ctx_, pool(), n);
    ASSERT_TRUE(got) << n << ": " << got.error().message();
    EXPECT_FALSE(*got) << n;
    auto out = jobs::runOutput(ctx_, pool(), n);
    ASSERT_TRUE(out) << n << ": " << out.error().message();
    EXPECT_FALSE(*out) << n;
  }
}

TEST_F(RunsReadDb, CommitJobs) {
  queue(kHead, "/web", {"lint"});
  queue(kHead, "/", {"test", "lint"});
  finish("/", "lint", "failure", "boom");

  auto two = jobs::commitJobs(ctx_, pool(), "web", kHead, 2);
  ASSERT_TRUE(two) << two.error().message();
  // Three checks exist, and the limit of 2 cuts off web/lint. The order is lint, test, web/lint,
  // although web/lint was queued first and test before lint.
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].fullName(), "lint");
  EXPECT_EQ((*two)[0].State, "failure");
  EXPECT_EQ((*two)[0].Desc, "desc lint");
  EXPECT_EQ((*two)[0].ElapsedMS, 1234);
  EXPECT_EQ((*two)[1].fullName(), "test");
  EXPECT_EQ((*two)[1].State, "pending");
  EXPECT_EQ((*two)[1].Desc, "running");
  EXPECT_EQ((*two)[1].ElapsedMS, 0);
  EXPECT_EQ((*two)[1].RunID, runOf("/", "test"));

  // A retried check reads pending as soon as its new run is queued.
  db::Rows retry = run("insert_retry_job", {"web", kHead, "/", "lint"});
  auto all = jobs::commitJobs(ctx_, pool(), "web", kHead, 100);
  ASSERT_TRUE(all) << all.error().message();
  // Still three after the retry: the new run takes the place of the finished lint instead of
  // standing beside it.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].State, "pending");
  EXPECT_EQ((*all)[0].RunID, retry[0].int64(0));
  EXPECT_EQ((*all)[2].fullName(), "web/lint");

  auto nothing = jobs::commitJobs(ctx_, pool(), "web", kOld, 100);
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_TRUE(nothing->empty());
}

TEST_F(RunsReadDb, HeadQuestions) {
  must("INSERT INTO change (repo, num, branch, head, status) VALUES ('web', 2, 'b2', $1, 'merged')",
       {kOld});
  // The merged change's head is not current but still leads to its ID, WEB-2, though the insert
  // gives only the repo and number. A commit that is no change's head gives an empty ID, not an
  // error.
  struct {
    std::string sha;
    bool current;
    std::string id;
  } cases[] = {{kHead, true, "WEB-1"}, {kOld, false, "WEB-2"}, {std::string(40, 'e'), false, ""}};
  for (const auto& c : cases) {
    auto cur = jobs::shaIsCurrentHead(ctx_, pool(), "web", c.sha);
    ASSERT_TRUE(cur) << cur.error().message();
    EXPECT_EQ(*cur, c.current) << c.sha;
    auto id = jobs::changeIDForSHA(ctx_, pool(), "web", c.sha);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, c.id) << c.sha;
  }
  // The most recently updated change wins when two share a head.
  must("INSERT INTO change (repo, num, branch, head, status) VALUES ('web', 3, 'b3', $1, 'closed')",
       {kOld});
  auto id = jobs::changeIDForSHA(ctx_, pool(), "web", kOld);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "WEB-3");
}

}  // namespace
}  // namespace kelvane::farmer::testing
