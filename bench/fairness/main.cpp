// Whether one push of many checks makes every other push wait: on a whole local stack
// (scripts/stack: PostgreSQL, the farmer, nginx with git's HTTP backend, R runners), a change
// of one repo touching D directories, each with a Checkfile of one `true` check three levels
// down, is pushed; once its checks run and a quarter of them wait for a box (or all are queued),
// a change of another repo whose one `true` check is at its root is pushed, and timed from `git
// push` returning to a box taking its check. The same one-check push on the idle stack, before, is
// the baseline. Also printed: how long the D Checkfiles took to queue, and how many of their checks
// had run when the second check started. The last line is wait_s=<second check's wait>
// baseline_s=<the same on an idle stack>. KELVANE_BIN runs another build's kelvane on the stack, to
// compare with.
//   bench_fairness [--runners R] [--dirs D]
#include <fmt/core.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/flags.h"
#include "../common/scratch.h"
#include "../common/whole_stack.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "db/db.h"
#include "farmer/accounts/accounts.h"
#include "farmer/accounts/tokens.h"
#include "farmer/changes/change_store.h"
#include "farmer/queries.h"
#include "farmer/repos/registry.h"
#include "git/git.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Secs = std::chrono::duration<double>;
using namespace std::chrono_literals;

struct Options {
  int runners = 4;
  int dirs = 2000;
};

Result<Options> parse(int argc, char** argv) {
  Options o;
  FlagSet fs("bench_fairness");
  fs.intVar(&o.runners, "runners", "runners on the stack");
  fs.intVar(&o.dirs, "dirs", "directories of the big push, each with a Checkfile of one check");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) return fail(st.error());
  if (o.runners <= 0 || o.dirs <= 0) return fail("runners and dirs must be positive");
  return o;
}

int runMain(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "%s\n", opts.error().message().c_str());
    return 2;
  }
  auto die = [](const Error& err) {
    std::fprintf(stderr, "bench_fairness: %s\n", err.message().c_str());
    return 1;
  };
  auto scratch = bench::Scratch::make("fairness", bench::Scratch::Access::kEveryone);
  if (!scratch) return die(scratch.error());
  const std::string tmpl = scratch->str();
  bench::WholeStack stack(tmpl);
  if (auto s = stack.start(bench::kelvaneBin(KELVANE_BIN), opts->runners); !s) {
    return die(s.error());
  }
  const Context ctx = Context::background();
  auto pool = db::Pool::open(stack.env("DATABASE_URL"));
  if (!pool) return die(pool.error());
  farmer::loadQueries(ctx);
  db::Pool& db = **pool;
  if (auto s = bench::WholeStack::waitBoxes(ctx, db, opts->runners, 60s); !s) {
    return die(s.error());
  }

  auto issued = bench::WholeStack::benchToken(ctx, db);
  if (!issued) return die(issued.error());
  auto remote = [&](const std::string& slug) { return stack.remote(*issued, slug); };
  auto git = [&](const std::string& dir, std::vector<std::string> args) {
    return bench::gitIn(dir, std::move(args));
  };

  // Each repo is created by its first push, of main with a README; each gets one open change
  // made as the API makes changes.
  farmer::repos::Registry registry;
  git::Git hosted(stack.env("GIT_ROOT"), [&](std::string_view slug) {
    farmer::repos::RepoPtr r = registry.repoBySlug(slug);
    return r ? r->DefaultBranch : std::string();
  });
  farmer::changes::ChangeStore changes(db, hosted);
  auto repoWithChange = [&](const std::string& slug) -> Result<std::string> {
    const std::string work = tmpl + "/" + slug;
    fs::create_directories(work);
    std::ofstream(work + "/README") << slug << "\n";
    for (auto args : std::vector<std::vector<std::string>>{{"init", "-q", "-b", "main"},
                                                           {"add", "-A"},
                                                           {"commit", "-q", "-m", "base"},
                                                           {"push", "-q", remote(slug), "main"}}) {
      if (auto s = git(work, args); !s) return fail(s.error());
    }
    if (auto st = registry.reloadRepos(ctx, db); !st) return fail(st.error());
    auto change = changes.createChange(ctx, slug, std::nullopt);
    if (!change) return fail(change.error());
    if (auto s = git(work, {"checkout", "-q", "-b", change->Branch}); !s) return fail(s.error());
    return change->Branch;
  };
  // Commits what the work tree holds and pushes it to the change's branch; the commit and the
  // moment the push returned.
  auto push = [&](const std::string& slug, const std::string& branch,
                  const std::string& message) -> Result<std::pair<std::string, Clock::time_point>> {
    const std::string work = tmpl + "/" + slug;
    if (auto s = git(work, {"add", "-A"}); !s) return fail(s.error());
    if (auto s = git(work, {"commit", "-q", "-m", message}); !s) return fail(s.error());
    auto sha = git(work, {"rev-parse", "HEAD"});
    if (!sha) return fail(sha.error());
    if (auto s = git(work, {"push", "-q", "-f", remote(slug), "HEAD:refs/heads/" + branch}); !s) {
      return fail(s.error());
    }
    return std::pair(*sha, Clock::now());
  };
  auto assigned = [&](const std::string& sha) -> Result<bool> {
    auto rows = db.query(ctx, farmer::sql("fetch_assignments"), {});
    if (!rows) return fail(rows.error());
    for (const auto& r : *rows) {
      if (r.text(2) == sha) return true;
    }
    return false;
  };
  auto count = [&](std::string_view q, const std::string& sha) -> Result<int64_t> {
    auto rows = db.query(ctx, q, {sha});
    if (!rows) return fail(rows.error());
    return (*rows)[0].int64(0);
  };
  // From the push to a box taking the commit's check, in seconds.
  auto waitStarted = [&](const std::string& sha, Clock::time_point pushed) -> Result<double> {
    for (;;) {
      auto a = assigned(sha);
      if (!a) return fail(a.error());
      auto done = count("SELECT count(*) FROM result WHERE sha = $1", sha);
      if (!done) return fail(done.error());
      if (*a || *done > 0) return Secs(Clock::now() - pushed).count();
      if (Clock::now() - pushed > 600s) return fail("the check did not start within 10 minutes");
      std::this_thread::sleep_for(5ms);
    }
  };

  auto small = repoWithChange("small");
  if (!small) return die(small.error());
  auto deep = repoWithChange("deep");
  if (!deep) return die(deep.error());
  const std::string smallWork = tmpl + "/small", deepWork = tmpl + "/deep";

  // The baseline: the one-check push on an idle stack.
  std::ofstream(smallWork + "/Checkfile") << "test: true\n";
  auto first = push("small", *small, "one check");
  if (!first) return die(first.error());
  auto baseline = waitStarted(first->first, first->second);
  if (!baseline) return die(baseline.error());
  fmt::print("one check on an idle stack of {} runners: started {:.2f} s after its push\n",
             opts->runners, *baseline);
  std::fflush(stdout);

  for (int i = 0; i < opts->dirs; i++) {
    std::string dir = fmt::format("{}/d{:05}/a/b", deepWork, i);
    fs::create_directories(dir);
    std::ofstream(dir + "/Checkfile") << "test: true\n";
  }
  auto big = push("deep", *deep, fmt::format("{} checks", opts->dirs));
  if (!big) return die(big.error());
  const std::string deepSHA = big->first;
  // Its checks run, and a quarter of them wait for a box (or all are queued, when the boxes
  // keep up with the queuing): then the other repo pushes.
  std::optional<double> firstStarted, allQueued;
  for (;;) {
    auto waiting = count(
        "SELECT count(*) FROM job j WHERE sha = $1 AND NOT EXISTS (SELECT 1 FROM assignment a "
        "WHERE a.repo = j.repo AND a.sha = j.sha AND a.dir = j.dir AND a.name = j.name)",
        deepSHA);
    if (!waiting) return die(waiting.error());
    if (!firstStarted) {
      auto a = assigned(deepSHA);
      if (!a) return die(a.error());
      if (*a) firstStarted = Secs(Clock::now() - big->second).count();
    }
    if (!allQueued) {
      auto e = count("SELECT count(*) FROM check_expectation WHERE sha = $1", deepSHA);
      if (!e) return die(e.error());
      if (*e > 0) allQueued = Secs(Clock::now() - big->second).count();
    }
    if (firstStarted && (allQueued || *waiting >= opts->dirs / 4)) break;
    if (Clock::now() - big->second > 1200s) return die(Error("the big push never got going"));
    std::this_thread::sleep_for(5ms);
  }
  fmt::print("{} checks pushed: the first started {:.2f} s after the push\n", opts->dirs,
             *firstStarted);
  std::fflush(stdout);
  std::ofstream(smallWork + "/Checkfile") << "test: true\n# again\n";
  auto second = push("small", *small, "one check again");
  if (!second) return die(second.error());
  auto waited = waitStarted(second->first, second->second);
  if (!waited) return die(waited.error());
  auto ranBefore = count("SELECT count(*) FROM result WHERE sha = $1", deepSHA);
  auto queuedThen = count("SELECT count(*) FROM job WHERE sha = $1", deepSHA);
  if (!ranBefore || !queuedThen) return die(Error("counting the big push's checks"));
  fmt::print(
      "one check pushed then: started {:.2f} s after its push, when {} of the {} had run "
      "and {} were queued or running\n",
      *waited, *ranBefore, opts->dirs, *queuedThen);
  std::fflush(stdout);
  while (!allQueued) {
    auto e = count("SELECT count(*) FROM check_expectation WHERE sha = $1", deepSHA);
    if (!e) return die(e.error());
    if (*e > 0) allQueued = Secs(Clock::now() - big->second).count();
    if (Clock::now() - big->second > 1200s) return die(Error("the big push never got queued"));
    std::this_thread::sleep_for(20ms);
  }
  fmt::print("all {} Checkfiles were read and queued {:.2f} s after the push\n", opts->dirs,
             *allQueued);
  fmt::print("wait_s={:.2f} baseline_s={:.2f}\n", *waited, *baseline);
  return 0;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::runMain(argc, argv); }
