// Reconciling change heads with their branches, against PostgreSQL and real bare repositories:
// pushes whose report never arrived are handled as the report would have been, and nothing
// else moves.
#include <gtest/gtest.h>

#include "changes_fixture.h"
#include "farmer/jobs/expectation.h"
#include "farmer/push/push_intake.h"
#include "farmer/push/reconcile.h"

namespace kelvane::farmer::testing {
namespace {

// Drives the push reconciler against a live database and real repositories, with a change store,
// job queue and push intake built on the same pool. Tests commit to a change's branch without
// telling the intake, which is what a lost report looks like, then call pass() and read back the
// change and its jobs. SetUp must build in this order, because the intake is given the store and
// queue and the reconciler is given the intake. Helpers report failures without stopping the test,
// so a failed lookup shows up as blank values in later comparisons.
class ReconcileDb : public HostedRepoTest {
 protected:
  void SetUp() override {
    HostedRepoTest::SetUp();
    addRepo("web");
    // The base branch defines a single check, lint, which is why a handled head is expected to
    // have exactly one job below.
    commit("web", "main", "checks\n", {{"Checkfile", "lint: make lint\n"}});
    changes_ = std::make_unique<changes::ChangeStore>(pool(), *git_);
    jobs_ = std::make_unique<jobs::JobQueue>(pool(), *git_);
    intake_ = std::make_unique<push::PushIntake>(
        push::PushIntake::Deps{.db = pool(),
                               .registry = registry_,
                               .bare = *bare_,
                               .git = *git_,
                               .changes = *changes_,
                               .jobs = *jobs_,
                               .selfURL = [](std::string_view path) {
                                 return "http://farmer.example/" + std::string(path);
                               }});
    reconciler_ = std::make_unique<push::Reconciler>(
        push::Reconciler::Deps{
            .db = pool(), .registry = registry_, .git = *git_, .intake = *intake_},
        std::chrono::minutes(1));
  }
  void TearDown() override { jobs_.reset(); }

  // Jobs are queued by background readers, so the wait must come before the caller looks at the
  // job table. The count returned is the reconciler's own.
  Result<int> pass() {
    auto r = reconciler_->reconcileHeads(ctx_);
    jobs_->waitReaders();
    return r;
  }
  int64_t create() {
    auto c = changes_->createChange(ctx_, "web", std::nullopt);
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->Num : 0;
  }
  // Two layers can be empty here: the call may fail, or it may succeed and find no such change.
  // Both give a default Change, so nothing empty is dereferenced.
  core::Change change(int64_t num) {
    auto c = changes_->findChange(ctx_, "web", num);
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : core::Change{};
  }
  // "run id" of each job of the commit, by name.
  std::map<std::string, int64_t> jobsOf(const std::string& sha) {
    // Keyed by name, so rows of one commit that share a name would count once in size().
    std::map<std::string, int64_t> out;
    for (const auto& r : must("SELECT name, run_id FROM job WHERE sha = $1", {sha})) {
      out[r.text(0)] = r.int64(1);
    }
    return out;
  }

  std::unique_ptr<changes::ChangeStore> changes_;
  std::unique_ptr<jobs::JobQueue> jobs_;
  std::unique_ptr<push::PushIntake> intake_;
  std::unique_ptr<push::Reconciler> reconciler_;
};

TEST_F(ReconcileDb, MissedPushesAreHandledAsTheirReportsWouldHaveBeen) {
  // 1: its first push, one commit, never reported.
  int64_t missedFirst = create();
  std::string first = commit("web", "WEB-1", "Speed it up\n\nIt was slow.\n\nChange-Id: I1\n",
                             {{"src/a.txt", "a\n"}});
  // 2: created, never pushed, while the base branch moved on.
  int64_t unpushed = create();
  commit("web", "main", "later\n", {{"README", "later\n"}});
  // 3: its first push reported, the second one missed.
  int64_t missedNext = create();
  std::string old = commit("web", "WEB-3", "Old subject\n", {{"b.txt", "1\n"}});
  // Reports the first push by hand, with the zero hash as the old value because the branch is new.
  // This gives the change a head and a queued job for the pass to replace.
  ASSERT_TRUE(intake_->receivePush(
      ctx_, "web", {{.Old = std::string(push::kZeroSHA), .New = old, .Ref = "refs/heads/WEB-3"}},
      std::chrono::steady_clock::now()));
  jobs_->waitReaders();
  ASSERT_EQ(change(missedNext).Title, "Old subject");
  ASSERT_EQ(jobsOf(old).size(), 1u);
  // This commit bypasses the intake, so the change still records the old head while its branch is
  // already at the new one.
  std::string next = commit("web", "WEB-3", "New subject\n", {{"b.txt", "2\n"}});
  // 4: closed, then pushed to.
  int64_t closed = create();
  commit("web", "WEB-4", "after closing\n", {{"c.txt", "1\n"}});
  ASSERT_TRUE(changes_->updateChange(ctx_, "web", closed, {.Status = "closed"}));
  // 5: pushed, then its branch deleted.
  int64_t deleted = create();
  commit("web", "WEB-5", "gone\n", {{"d.txt", "1\n"}});
  git(repoDir("web"), {"update-ref", "-d", "refs/heads/WEB-5"});

  CapturedLog log;
  auto handled = pass();
  ASSERT_TRUE(handled) << handled.error().message();
  // Of the five changes, WEB-1 and WEB-3 count. The unpushed, closed and deleted ones are passed
  // over without an error.
  EXPECT_EQ(*handled, 2);

  core::Change c = change(missedFirst);
  EXPECT_EQ(c.Head, first);
  EXPECT_EQ(c.Title, "Speed it up");
  EXPECT_EQ(c.Body, "It was slow.");
  EXPECT_EQ(jobsOf(first).size(), 1u);
  auto e = jobs::checkExpectation(ctx_, pool(), "web", first);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (jobs::Expectation{1, true}));

  EXPECT_EQ(change(missedNext).Head, next);
  // The title comes from the commit on a first push; this change already had a head, so "New
  // subject" is not taken over.
  EXPECT_EQ(change(missedNext).Title, "Old subject") << "not a first push";
  EXPECT_TRUE(jobsOf(old).empty()) << "the old head's jobs are withdrawn";
  EXPECT_EQ(jobsOf(next).size(), 1u);

  for (int64_t num : {unpushed, closed, deleted}) {
    EXPECT_EQ(change(num).Head, "") << num;
    EXPECT_EQ(change(num).Title, "") << num;
  }
  // The head is logged as it was before the pass, hence nothing after "head=" for a change that
  // had never recorded a push.
  EXPECT_NE(log.text().find("at=reconcileHeads repo=web change=WEB-1 head= tip=" + first),
            std::string::npos)
      << log.text();

  // Nothing is left to do: the next pass queues nothing again.
  auto queued = jobsOf(first);
  handled = pass();
  ASSERT_TRUE(handled) << handled.error().message();
  EXPECT_EQ(*handled, 0);
  // The maps hold run ids as well as names, so a job queued again under the same name with a new
  // run would be noticed.
  EXPECT_EQ(jobsOf(first), queued);
}

TEST_F(ReconcileDb, APassWhileTheDatabaseIsDownFailsAndTheNextOneCatchesUp) {
  int64_t num = create();
  std::string head = commit("web", "WEB-1", "one\n", {{"a", "1\n"}});
  setReachable(false);
  auto handled = pass();
  ASSERT_FALSE(handled);
  // Finding the text at position 0 makes this a prefix test: the pass must fail while listing
  // changes, whatever the database error after it says.
  EXPECT_EQ(handled.error().message().rfind("listing open changes: ", 0), 0u)
      << handled.error().message();
  setReachable(true);
  handled = pass();
  ASSERT_TRUE(handled) << handled.error().message();
  // The failed pass loses nothing, since the tip still differs from the recorded head and the next
  // pass finds it again.
  EXPECT_EQ(*handled, 1);
  EXPECT_EQ(change(num).Head, head);
  EXPECT_EQ(jobsOf(head).size(), 1u);
}

}  // namespace
}  // namespace kelvane::farmer::testing
