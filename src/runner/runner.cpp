/*
 * Runs the box agent from start to exit. Main takes the secrets out of the environment, loads the
 * options, creates the Runner, prepares it and runs it until a stop signal cancels the context.
 * While running, one thread pings and another serves live output, and the calling thread
 * long-polls and swaps jobs. All of them watch the same context, so cancelling it ends the loops,
 * after which the job is stopped and the threads are joined.
 */
#include "runner/runner.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/randid.h"
#include "log/log.h"
#include "runner/job.h"
#include "runner/live.h"
#include "runner/sandbox.h"

namespace kelvane::runner {

Result<std::unique_ptr<Runner>> Runner::create(Options opts) {
  auto id = randomHex(10);
  if (!id) return fail("making the box ID", id.error());
  char host[256] = {};
  // The last byte stays zero, so a name cut short is still terminated; on failure the host name is
  // empty.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::unique_ptr<Runner>(new Runner(std::move(opts), *id, host));
}

// Members are initialised in the order the class declares them, so paths_ and api_ read the
// members already filled, not the moved-from parameters.
Runner::Runner(Options opts, std::string boxID, std::string host)
    : opts_(std::move(opts)),
      boxID_(std::move(boxID)),
      host_(std::move(host)),
      paths_(makePaths(opts_, boxID_)),
      api_(opts_.farmerURL, opts_.boxToken, opts_.timing) {}

Runner::~Runner() = default;

Status Runner::prepare(const Context& ctx) {
  if (auto s = prepareFileSystem(paths_); !s) return s;
  if (!opts_.sandbox) return ok();
  auto bwrap = findBwrap(opts_.path, opts_.home);
  if (!bwrap) {
    return fail("the check sandbox does not work (" + bwrap.error().message() +
                "); install bubblewrap (apt-get install bubblewrap), or set RUNNER_SANDBOX=off "
                "to run checks without it (they can then read the runner's token)");
  }
  // Kept for the jobs that run starts later, so prepare must succeed before run is called. The
  // probe works below slotDir, which prepareFileSystem has made by then.
  opts_.bwrap = *bwrap;
  return probeSandbox(ctx, opts_.bwrap, opts_.home, paths_.slotDir + "/probe");
}

void Runner::ping(const Context& ctx) {
  auto st = api_.ping(ctx, {.ID = boxID_, .Host = host_});
  // Temporary errors stay quiet because the next ping follows anyway, and so do failures caused by
  // the context ending.
  if (!st && !ctx.done() && !isTemporaryError(st.error())) {
    log::error(ctx, st.error(), "ping failed");
  }
}

std::optional<core::BoxState> Runner::waitForNewState(const Context& ctx, core::BoxState& current,
                                                      JobRunner& jobs) {
  while (!ctx.done()) {
    // With the lost job cleared from the caller's state, an answer that still names this job
    // differs from current and is returned, so the job starts again. Without this it would look
    // unchanged and be polled forever.
    if (auto lost = jobs.takeUnreported(); lost && *lost == current.Job) current.Job = {};
    auto got = api_.longPoll(ctx, current);
    if (!got) {
      if (ctx.done()) break;
      if (!isTemporaryError(got.error())) log::error(ctx, got.error());
      ctx.waitFor(opts_.timing.pollRetry);
      continue;
    }
    // An unchanged state goes straight into the next poll; the pause above is for failures.
    if (*got != current) return *got;
  }
  return std::nullopt;
}

void Runner::run(const Context& ctx) {
  // The first ping is made here, before the other threads and the first long poll begin.
  ping(ctx);
  std::thread pinger([&] {
    while (!ctx.waitFor(opts_.timing.ping)) ping(ctx);
  });
  LiveOutput live(api_, current_, opts_.timing, boxID_);
  std::thread poller([&] { live.poll(ctx); });

  JobRunner jobs(opts_, paths_, api_, current_, host_, ctx);
  core::BoxState state{.ID = boxID_, .Job = {}};
  // Does nothing, so the loop can call stop before the first job exists.
  StopAction stop = [] {};
  while (auto next = waitForNewState(ctx, state, jobs)) {
    // The old job is stopped before the next one starts, and state changes only after that, so the
    // next poll compares with what was last started.
    stop();
    stop = jobs.startJob(next->Job);
    state = *next;
  }
  // The loop ends only when ctx has ended, so both threads are finishing too. They use ctx and
  // live by reference and must be joined before this function returns.
  stop();
  pinger.join();
  poller.join();
}

namespace {

[[noreturn]] void die(const Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  std::exit(1);
}

}  // namespace

std::string_view helpText() {
  return "usage: kelvane runner\n"
         "Runs checks for a farmer: pings it, long-polls for the job assigned to this box, runs "
         "it\n"
         "and reports the result. Settings come from the environment only:\n"
         "  FARMER_URL      the farmer's base URL (required)\n"
         "  FARMER_GIT_URL  base URL of its git hosting; repos are <url>/<slug>.git\n"
         "  BOX_TOKEN       the farmer's box token\n"
         "  RUNNER_TOKEN    token for git over HTTP (a service account's)\n"
         "  RUNNER_USER     user name for git over HTTP (runner)\n"
         "  RUNNER_SLOT     work directory name under $HOME/runner (a new one per start)\n"
         "  JOB_TIMEOUT     longest run of one check (60s)\n"
         "  RUNNER_SANDBOX  off runs checks without their bubblewrap sandbox (unsafe; on)\n"
         "  HOME            base of the work directories (required)\n";
}

void Main(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fwrite(helpText().data(), 1, helpText().size(), stderr);
    std::exit(2);
  }
  // Checks run as the runner's user: keep them from reading this process's memory, its
  // environment included, through /proc or a debugger.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Stop signals are taken by a thread of their own (below); the checks and git commands
  // start with an empty signal mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, sig);
  // Threads inherit this mask, so it is set before the first one starts; sigwait also needs the
  // signals blocked, or their default action could end the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const std::string boxToken = takeSecret("BOX_TOKEN");
  const std::string runnerToken = takeSecret("RUNNER_TOKEN");
  const Env fromProcess = processEnv();
  // takeSecret has removed both tokens from the environment, so they are answered from the saved
  // copies and other names from the process.
  auto opts = loadOptions([&](std::string_view name) -> std::string {
    if (name == "BOX_TOKEN") return boxToken;
    if (name == "RUNNER_TOKEN") return runnerToken;
    return fromProcess(name);
  });
  if (!opts) die(opts.error());
  ::signal(SIGPIPE, SIG_IGN);

  auto runner = Runner::create(std::move(*opts));
  if (!runner) die(runner.error());
  std::printf("starting box %s\n", (*runner)->boxID().c_str());
  if (!(*runner)->options().sandbox) {
    std::printf(
        "warning: RUNNER_SANDBOX=off: checks run without the sandbox, as this runner's user: "
        "they can read its token, its work directories and every repo's clone, and leave "
        "processes behind\n");
  }
  // Output to a pipe or file is buffered, and run may last long; without the flush these lines
  // would appear late.
  std::fflush(stdout);
  // The detached thread below keeps a reference to stop. That holds because this function leaves
  // through std::exit, which does not destroy its locals.
  auto [ctx, stop] = withCancel(Context::background());
  // A stop signal ends the running check with its whole process group (it runs in a group of
  // its own, so nothing else would) and reports nothing: the farmer sweeps the box and the job
  // runs again elsewhere, instead of being stored as an error of the check.
  std::thread([&stop, stopSignals] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    stop.cancel();
  }).detach();
  if (auto s = (*runner)->prepare(ctx); !s) die(s.error());
  (*runner)->run(ctx);
  std::printf("stopped box %s\n", (*runner)->boxID().c_str());
  std::fflush(stdout);
  // For the same reason the Runner is destroyed by hand here.
  runner->reset();
  std::exit(0);
}

}  // namespace kelvane::runner
