#include "runner/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json.h"
#include "fake_farmer.h"
#include "log_capture.h"
#include "repo_fixture.h"
#include "runner/runner.h"

namespace kelvane::runner {
namespace {

using namespace std::chrono_literals;
using testing::FakeFarmer;

const std::string kSHA(40, 'a');

TEST(Job, CheckJob) {
  struct Case {
    core::Job job;
    std::string want;  // "" when accepted
  } cases[] = {
      {{"web", kSHA, "/", "test"}, ""},
      {{"web-2_x", kSHA, "/services/api", "lint_1"}, ""},
      {{"we/b", kSHA, "/", "test"}, "bad job: bad repo we/b"},
      {{"..", kSHA, "/", "test"}, "bad job: bad repo .."},
      {{"web", "-" + kSHA.substr(1), "/", "test"}, "bad job: bad commit hash"},
      {{"web", kSHA.substr(1), "/", "test"}, "bad job: bad commit hash"},
      {{"web", std::string(40, 'A'), "/", "test"}, "bad job: bad commit hash"},
      {{"web", kSHA, "web", "test"}, "bad job: bad directory web"},
      {{"web", kSHA, "/a/../../..", "test"}, "bad job: bad directory /a/../../.."},
      {{"web", kSHA, "/./a", "test"}, "bad job: bad directory /./a"},
      {{"web", kSHA, "/", "a/b"}, "bad job: bad name a/b"},
      {{"web", kSHA, "/", ""}, "bad job: bad name "},
  };
  for (const auto& c : cases) {
    Status st = checkJob(c.job);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << jobText(c.job) << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << jobText(c.job);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

struct Reporter {
  explicit Reporter(const std::string& url, std::chrono::nanoseconds backoff)
      : api(url, "", timing) {
    opts.timing.reportBackoff = backoff;
  }
  Options opts;
  Timing timing;
  Paths paths;
  BoxAPI api;
  CurrentOutput current;
  JobRunner jobs{opts, paths, api, current, "host", Context::background()};
};

TEST(Job, AFinalReportIsRetriedAfterOneTwoFourAndEightUnits) {
  FakeFarmer f([](const testing::Seen&, const Context&) -> FakeFarmer::Answer {
    return {500, "database down"};
  });
  constexpr auto kUnit = 40ms;
  Reporter r(f.url(), kUnit);
  testing::LogCapture logs;
  const core::Job job{"web", kSHA, "/", "test"};
  EXPECT_FALSE(r.jobs.report(job, "success", "1.0s", "out", 1s));

  auto seen = f.seen("/box-runstatus");
  ASSERT_EQ(seen.size(), 5u);
  auto wait = kUnit;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].at - seen[i - 1].at, wait) << "retry " << i;
    EXPECT_EQ(seen[i].body, seen[0].body) << "retry " << i;  // the same report, same elapsed
    wait *= 2;
  }
  EXPECT_NE(logs.text().find("job=\"{web " + kSHA +
                             " / test}\" status=success error=\"500 POST /box-runstatus\""),
            std::string::npos)
      << logs.text();
  // The farmer still holds the job: it is offered back.
  EXPECT_EQ(r.jobs.takeUnreported(), job);
  EXPECT_EQ(r.jobs.takeUnreported(), std::nullopt);
}

TEST(Job, RetriesStopOnceDeliveredAndPendingIsSentOnce) {
  std::atomic<int> calls{0};
  FakeFarmer f([&](const testing::Seen&, const Context&) -> FakeFarmer::Answer {
    if (++calls <= 3) return {503, "busy"};
    return {};
  });
  Reporter r(f.url(), 1ms);
  const core::Job job{"web", kSHA, "/", "test"};
  EXPECT_FALSE(r.jobs.report(job, "pending", "running", "", 0s));
  EXPECT_EQ(f.seen().size(), 1u);
  EXPECT_EQ(r.jobs.takeUnreported(), std::nullopt);  // nothing waits for a pending report
  EXPECT_TRUE(r.jobs.report(job, "failure", "exit status 1", "", 1s));
  EXPECT_EQ(f.seen().size(), 4u);
  EXPECT_EQ(r.jobs.takeUnreported(), std::nullopt);
}

// A farmer that assigns one job and holds long polls the way the real one does: it answers as
// soon as the box's state differs from its own view, else after a short hold.
class AssigningFarmer {
 public:
  explicit AssigningFarmer(std::function<FakeFarmer::Answer(const testing::Seen&)> runStatus)
      : runStatus_(std::move(runStatus)),
        farmer_([this](const testing::Seen& s, const Context& ctx) -> FakeFarmer::Answer {
          if (s.path == "/box-longpoll") {
            auto p = core::decodeJson<core::BoxState>(s.body);
            if (!p) return {500, "bad"};
            core::BoxState view{p->ID, assigned()};
            if (view == *p) ctx.waitFor(50ms);
            return {200, core::encodeJson(core::BoxState{p->ID, assigned()})};
          }
          if (s.path == "/box-livepoll") {
            ctx.waitFor(50ms);
            return {200, core::encodeJson(core::Job{})};
          }
          if (s.path == "/box-runstatus") return runStatus_(s);
          return {};
        }) {}
  void assign(core::Job j) {
    std::lock_guard lock(mu_);
    job_ = std::move(j);
  }
  core::Job assigned() {
    std::lock_guard lock(mu_);
    return job_;
  }
  FakeFarmer& fake() { return farmer_; }

 private:
  std::function<FakeFarmer::Answer(const testing::Seen&)> runStatus_;
  std::mutex mu_;
  core::Job job_;
  FakeFarmer farmer_;
};

bool isFinal(const testing::Seen& s) {
  auto r = core::decodeJson<core::BoxJobUpdateReq>(s.body);
  return r && r->Status != "pending";
}

TEST(Job, AJobWhoseReportWasLostRunsAgain) {
  testing::Scratch scratch;
  testing::BareRepo repo(scratch.dir(), "web");
  const std::string sha =
      repo.commit({{"Checkfile", "test: echo ran >> " + scratch.dir() + "/runs\n"}});
  std::atomic<int> finals{0};
  AssigningFarmer farmer([&](const testing::Seen& s) -> FakeFarmer::Answer {
    // The first run's final report and all its retries fail.
    if (isFinal(s) && ++finals <= 1 + kReportRetries) return {500, "database down"};
    return {};
  });
  Options o;
  o.farmerURL = farmer.fake().url();
  o.gitURL = scratch.dir();
  o.home = scratch.dir();
  o.slot = "s";
  o.path = "/usr/bin:/bin";
  o.timing.ping = 50ms;
  o.timing.pollRetry = 10ms;
  o.timing.reportBackoff = 5ms;
  auto runner = Runner::create(o);
  ASSERT_TRUE(runner);
  ASSERT_TRUE((*runner)->prepare(Context::background()));
  testing::LogCapture logs;
  auto [ctx, stop] = withCancel(Context::background());
  std::thread t([&, ctx = ctx] { (*runner)->run(ctx); });

  const core::Job job{"web", sha, "/", "test"};
  farmer.assign(job);
  bool delivered = farmer.fake().waitFor(
      [&](const std::vector<testing::Seen>&) { return finals.load() == kReportRetries + 2; });
  farmer.assign({});
  stop();
  t.join();
  ASSERT_TRUE(delivered) << logs.text();
  std::ifstream in(scratch.dir() + "/runs");
  std::string runs((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(runs, "ran\nran\n");
}

}  // namespace
}  // namespace kelvane::runner
