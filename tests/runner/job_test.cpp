/*
 * Checks how a job is validated, run and reported, with a fake farmer on loopback. The first tests
 * call checkJob, report and cleanDescription directly; the later ones start a whole Runner on a
 * thread, assign it a job through the long-poll answer and wait for the final report at
 * /box-runstatus. A final report that cannot be delivered leaves its job in takeUnreported, while
 * a pending or refused one leaves nothing. The Runner tests end in a fixed order: clear the
 * assignment, stop the context, join the thread, and only then let go of the locals that the
 * handler uses.
 */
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
using namespace std::string_literals;
using testing::FakeFarmer;

const std::string kSHA(40, 'a');

// Each refused row breaks a single field, named in the wanted text. The hash must be 40 lower-case
// hex digits, so 39 digits, capitals and a leading dash, which git could read as an option, are
// all refused. The directory rows refuse a relative path, a climb above the root and a "." part.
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

// Ties together what a JobRunner needs, so that report can be called without a Runner. Member
// order matters: api is built from timing, and jobs from the members above it. The backoff goes
// into opts.timing, which is separate from the timing handed to api.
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
  // One send and four retries make five posts, with gaps of at least 40, 80, 160 and 320ms. Only
  // lower bounds are checked, since a busy machine can stretch a gap.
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
  // Taking the job also forgets it, so it cannot be offered back twice.
  EXPECT_EQ(r.jobs.takeUnreported(), std::nullopt);
}

TEST(Job, RetriesStopOnceDeliveredAndPendingIsSentOnce) {
  std::atomic<int> calls{0};
  FakeFarmer f([&](const testing::Seen&, const Context&) -> FakeFarmer::Answer {
    // The first three posts get a 503. One goes to the pending report, which is not retried; the
    // final report then fails twice and is taken on its third post, which makes four in all.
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

TEST(Job, AReportRefusedForItsValuesEndsAsAnErrorOnceAndIsNotRunAgain) {
  // A 400 is about the values, so sending the same body again would not help: report sends one
  // error report in its place, keeping the output, and then stops. That makes two posts whether
  // the second is taken (refusals 1) or refused as well (refusals 100).
  struct Case {
    std::string name;
    int refusals;      // how many reports the farmer refuses (400) before it takes one
    size_t wantPosts;  // reports sent
  } cases[] = {
      {"the error report is taken", 1, 2},
      {"the error report is refused too: given up", 100, 2},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    FakeFarmer f([&](const testing::Seen&, const Context&) -> FakeFarmer::Answer {
      if (++calls <= c.refusals) return {400, "bad job dir: control character"};
      return {};
    });
    Reporter r(f.url(), 1ms);
    testing::LogCapture logs;
    const core::Job job{"web", kSHA, "/", "test"};
    // False even when the error report is taken, because the success report asked for was not
    // delivered.
    EXPECT_FALSE(r.jobs.report(job, "success", "1.0s", "the output", 1s)) << c.name;
    auto seen = f.seen("/box-runstatus");
    ASSERT_EQ(seen.size(), c.wantPosts) << c.name;
    auto last = core::decodeJson<core::BoxJobUpdateReq>(seen.back().body);
    ASSERT_TRUE(last) << c.name;
    EXPECT_EQ(last->Status, "error") << c.name;
    EXPECT_EQ(last->Desc, "the farmer refused the report: 400 POST /box-runstatus") << c.name;
    EXPECT_EQ(last->Output, "the output") << c.name;
    // Not offered back: it would only be refused again.
    EXPECT_EQ(r.jobs.takeUnreported(), std::nullopt) << c.name;
  }
}

TEST(Job, DescriptionsAreCleanedBeforeTheyAreReported) {
  // NUL bytes are dropped, and bytes that are not valid UTF-8 become U+FFFD. The bytes ed a0 80
  // would encode a surrogate, which UTF-8 forbids, so they give three replacements, one for each
  // byte. The s suffix matters: a plain literal would end at its first NUL when made into a
  // string.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"exit status 1: src/a.c:1: fine", "exit status 1: src/a.c:1: fine"},
      {"exit status 1: ERROR: a\0b"s, "exit status 1: ERROR: ab"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"cut \xc3", "cut \uFFFD"},
      {"kept \u00e9\u4e16 \U0001F600", "kept \u00e9\u4e16 \U0001F600"},
      {"surrogate \xed\xa0\x80", "surrogate \uFFFD\uFFFD\uFFFD"},
      {"\0\0"s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanDescription(c.in), c.want) << c.in;

  FakeFarmer f([](const testing::Seen&, const Context&) -> FakeFarmer::Answer { return {}; });
  Reporter r(f.url(), 1ms);
  const core::Job job{"web", kSHA, "/", "test"};
  // report must do the cleaning itself, so a caller can pass a command's raw text.
  EXPECT_TRUE(r.jobs.report(job, "failure", "exit status 1: ERROR: a\0b\xff"s, "", 1s));
  auto sent = core::decodeJson<core::BoxJobUpdateReq>(f.seen("/box-runstatus").at(0).body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Desc, "exit status 1: ERROR: ab\uFFFD");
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
            // The view pairs the box's own ID with the farmer's job; if it equals what the box
            // sent, nothing has changed and the answer is held for 50ms. An assignment made
            // meanwhile does not cut the hold short, but assigned() is read again afterwards, so
            // the answer carries it.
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
  // Declared last because its handler uses the members above: they must exist before the server
  // starts and outlive it. mu_ is needed since the test's thread writes job_ while the server
  // reads it.
  FakeFarmer farmer_;
};

// A body that does not decode counts as not final, so it cannot shift the tally of final reports.
bool isFinal(const testing::Seen& s) {
  auto r = core::decodeJson<core::BoxJobUpdateReq>(s.body);
  return r && r->Status != "pending";
}

TEST(Job, AJobWhoseReportWasLostRunsAgain) {
  testing::Scratch scratch;
  testing::BareRepo repo(scratch.dir(), "web");
  const std::string sha = repo.commit({{"Checkfile", "test: echo ran >> $HOME/bin/runs\n"}});
  std::atomic<int> finals{0};
  // A pending report stops at isFinal and is not counted. With four retries, final reports 1 to 5
  // get a 500 and the sixth, from the second run, is taken.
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
  // Waits for final report 4 + 2 = 6, which the first run alone cannot reach. The handler raises
  // finals after the fake farmer has notified for that request, so it can take a later ping or
  // poll to wake this wait.
  bool delivered = farmer.fake().waitFor(
      [&](const std::vector<testing::Seen>&) { return finals.load() == kReportRetries + 2; });
  farmer.assign({});
  stop();
  t.join();
  // Checked only after the join: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  ASSERT_TRUE(delivered) << logs.text();
  // The repo's tool directory, which is $HOME/bin in the check's sandbox, kept between jobs.
  std::ifstream in(scratch.dir() + "/tools/web/runs");
  std::string runs((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(runs, "ran\nran\n");
}

// Runs one job on a runner in scratch (its HOME) against repo; the final report.
std::optional<core::BoxJobUpdateReq> runOne(const testing::Scratch& scratch, const core::Job& job) {
  // Guards final, which the server's side writes and this thread reads.
  std::mutex mu;
  std::optional<core::BoxJobUpdateReq> final;
  AssigningFarmer farmer([&](const testing::Seen& s) -> FakeFarmer::Answer {
    auto r = core::decodeJson<core::BoxJobUpdateReq>(s.body);
    if (r && r->Status != "pending") {
      std::lock_guard lock(mu);
      final = *r;
    }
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
  auto runner = Runner::create(o);
  // The result is empty when the runner cannot be set up, and also when no final report has come
  // in by the time the thread is joined.
  if (!runner || !(*runner)->prepare(Context::background())) return std::nullopt;
  auto [ctx, stop] = withCancel(Context::background());
  std::thread t([&, ctx = ctx] { (*runner)->run(ctx); });
  farmer.assign(job);
  // The predicate runs with the fake farmer's own mutex held and then takes mu. The handler must
  // therefore not call seen() or waitFor() while it holds mu, or the two could deadlock.
  farmer.fake().waitFor([&](const std::vector<testing::Seen>&) {
    std::lock_guard lock(mu);
    return final.has_value();
  });
  farmer.assign({});
  stop();
  t.join();
  std::lock_guard lock(mu);
  return final;
}

// A Checkfile must be a file of the repository: through a link it would run a command from
// anywhere on the box.
TEST(Job, ACheckfileThatIsNotARegularFileIsRefused) {
  testing::Scratch scratch;
  testing::BareRepo repo(scratch.dir(), "web");
  const std::string outside = scratch.dir() + "/outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/Checkfile") << "test: echo ran outside\n";
  std::filesystem::create_directories(repo.work() + "/real");
  // Three ways to leave the repository's own files: a link to a file outside, a directory link
  // whose Checkfile is itself a regular file, and a link in real that points to its own name. The
  // second is caught only by checking the directories on the way, the third without following the
  // link.
  std::filesystem::create_symlink(outside + "/Checkfile", repo.work() + "/Checkfile");
  std::filesystem::create_symlink(outside, repo.work() + "/linked");
  std::filesystem::create_symlink("Checkfile", repo.work() + "/real/Checkfile");
  const std::string sha = repo.commit({{"real/x", "x"}});
  // The messages carry the full path, so this must match the home and the slot "s" that runOne
  // sets.
  const std::string clone = scratch.dir() + "/runner/s/ws/src/web";
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"/", "open " + clone + "/Checkfile: not a regular file (a symbolic link)"},
      {"/real", "open " + clone + "/real/Checkfile: not a regular file (a symbolic link)"},
      {"/linked", "open " + clone +
                      "/linked/Checkfile: linked is not a directory of the "
                      "repository"},
  };
  for (const auto& c : cases) {
    auto r = runOne(scratch, {"web", sha, c.dir, "test"});
    ASSERT_TRUE(r) << c.dir;
    EXPECT_EQ(r->Status, "error") << c.dir;
    EXPECT_EQ(r->Desc, c.want) << c.dir;
    // The outside command would print this text, so its absence shows that the command did not
    // run. The reason for the refusal must also close the output, on a line of its own.
    EXPECT_EQ(r->Output.find("ran outside"), std::string::npos) << r->Output;
    EXPECT_TRUE(r->Output.ends_with("\n" + c.want + "\n")) << r->Output;
  }
}

}  // namespace
}  // namespace kelvane::runner
