/*
 * Runs a Runner on its own thread against an in-process FakeFarmer and judges it from outside: by
 * the requests the farmer recorded, the captured log text and the files a job left. Each test
 * answers requests by path in a handler, starts a Running in an inner scope and waits until the
 * recorded requests or a counter show enough progress. The end of that scope stops the runner, so
 * most final checks look at a finished run.
 */
#include "runner/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json.h"
#include "fake_farmer.h"
#include "log_capture.h"
#include "repo_fixture.h"

namespace kelvane::runner {
namespace {

using namespace std::chrono_literals;
using testing::FakeFarmer;

// Runs a Runner against the farmer at url until stopped.
class Running {
 public:
  Running(const std::string& url, const std::string& home,
          const std::function<void(Options&)>& adjust = {}) {
    Options o;
    o.farmerURL = url;
    o.home = home;
    o.path = "/usr/bin:/bin";
    o.timing.ping = 20ms;
    o.timing.pollRetry = 20ms;
    // Applied after the defaults, so a test can override them. The default argument is an empty
    // function, and calling one would throw.
    if (adjust) adjust(o);
    auto r = Runner::create(o);
    EXPECT_TRUE(r);
    runner_ = std::move(*r);
    EXPECT_TRUE(runner_->prepare(Context::background()));
    auto [ctx, cancel] = withCancel(Context::background());
    cancel_ = std::move(cancel);
    // The thread holds its own copy of ctx, since the local one ends with the constructor; cancel_
    // stays behind as the means to stop run().
    thread_ = std::thread([this, ctx = ctx] { runner_->run(ctx); });
  }
  ~Running() {
    // Cancel before joining, or join() would wait for a run() that nobody stops. The members are
    // destroyed after this body, so the runner outlives its thread.
    cancel_.cancel();
    thread_.join();
  }
  Runner& runner() { return *runner_; }

 private:
  std::unique_ptr<Runner> runner_;
  Canceler cancel_;
  std::thread thread_;
};

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The searched text must not be
// empty, because the position would then never advance.
size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

TEST(Runner, TemporaryFailuresAreRetriedWithoutALogLine) {
  testing::Scratch scratch;
  std::atomic<int> pings{0};
  FakeFarmer f([&](const testing::Seen& s, const Context& ctx) -> FakeFarmer::Answer {
    if (s.path == "/box-ping")
      return ++pings <= 3 ? FakeFarmer::Answer{503, "busy"}
                          : FakeFarmer::Answer{401, "unauthorized\n"};
    ctx.waitFor(10s);  // long polls outlast the client
    return {200, "{}"};
  });
  testing::LogCapture logs;
  {
    Running r(f.url(), scratch.dir(), [](Options& o) { o.timing.longTimeout = 50ms; });
    // Five pings are three 503s and at least two 401s, which is where the lower bound of 2 below
    // comes from.
    ASSERT_TRUE(f.waitFor([](const std::vector<testing::Seen>& seen) {
      int polls = 0, pings = 0;
      for (const auto& s : seen) {
        polls += s.path == "/box-longpoll";
        pings += s.path == "/box-ping";
      }
      return polls >= 3 && pings >= 5;
    }));
  }
  const std::string text = logs.text();
  // Only the 401s were worth a line; the 503s and the client-side time-outs were not.
  EXPECT_EQ(countOf(text, "error="), countOf(text, "error=\"ping failed: 401 POST /box-ping\""))
      << text;
  EXPECT_GE(countOf(text, "error=\"ping failed: 401 POST /box-ping\""), 2u) << text;
}

TEST(Runner, TheSameStateAgainLeavesTheRunningJobAlone) {
  testing::Scratch scratch;
  testing::BareRepo repo(scratch.dir(), "web");
  // In the repo's tool directory, the check's $HOME/bin (HOME is the scratch directory).
  const std::string marks = scratch.dir() + "/tools/web/marks";
  const std::string go = scratch.dir() + "/tools/web/go";
  // Each start of the check appends one line to marks, so a restart would show as a second line.
  // The loop keeps the job running until the test creates go.
  const std::string sha = repo.commit({{"Checkfile",
                                        "test: echo start >> $HOME/bin/marks; while [ ! -e "
                                        "$HOME/bin/go ]; do sleep 0.02; done\n"}});
  const core::Job job{"web", sha, "/", "test"};
  std::atomic<int> heldPolls{0};
  FakeFarmer f([&](const testing::Seen& s, const Context& ctx) -> FakeFarmer::Answer {
    if (s.path == "/box-longpoll") {
      auto p = core::decodeJson<core::BoxState>(s.body);
      if (p && p->Job == job) {
        // Time out at once with the box's own state, as the farmer does after its wait.
        heldPolls++;
        ctx.waitFor(5ms);
      }
      return {200, core::encodeJson(core::BoxState{p ? p->ID : "", job})};
    }
    if (s.path == "/box-livepoll") {
      ctx.waitFor(50ms);
      return {200, core::encodeJson(core::Job{})};
    }
    return {};
  });
  {
    Running r(f.url(), scratch.dir(), [&](Options& o) {
      o.gitURL = scratch.dir();
      o.slot = "s";
    });
    // Twenty polls that report the same job give the runner as many chances to restart it while it
    // still waits for go.
    ASSERT_TRUE(f.waitFor([&](const std::vector<testing::Seen>&) { return heldPolls >= 20; }));
    std::filesystem::create_directories(scratch.dir() + "/tools/web");
    std::ofstream(go) << "";
    ASSERT_TRUE(f.waitFor([](const std::vector<testing::Seen>& seen) {
      for (const auto& s : seen) {
        if (s.path == "/box-runstatus" && s.body.find("\"success\"") != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
  }
  EXPECT_EQ(testing::readFileText(marks), "start\n");
  EXPECT_EQ(f.seen("/box-runstatus").size(), 2u);  // pending, then success
}

}  // namespace
}  // namespace kelvane::runner
