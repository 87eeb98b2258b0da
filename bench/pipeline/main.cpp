// How much the farmer and its runners add to a check's own work: on a whole local stack
// (scripts/stack: PostgreSQL, the farmer, nginx with git's HTTP backend, R idle runners), N
// pushes of a commit whose one check is `true`, each timed from `git push` returning to the
// check's stored result; in the same run, for each of those commits, the same fetch (over the
// front web server, with a token), `git reset --hard` and `bash -c true` done by hand in a
// clone one commit behind. Before the pushes, the idle runners are watched for one long-poll
// period: their resident size and the requests they make. The last line is
// added_ms=<p50 of the pipeline minus p50 by hand>.
//   bench_pipeline [--runners R] [--pushes N] [--idle D]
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
#include "../common/measure.h"
#include "../common/scratch.h"
#include "../common/whole_stack.h"
#include "base/context.h"
#include "base/duration.h"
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
using Ms = std::chrono::duration<double, std::milli>;
using namespace std::chrono_literals;

struct Options {
  int runners = 4;
  int pushes = 20;
  std::string idle = "25s";
};

Result<Options> parse(int argc, char** argv) {
  Options o;
  FlagSet fs("bench_pipeline");
  fs.intVar(&o.runners, "runners", "idle runners on the stack");
  fs.intVar(&o.pushes, "pushes", "pushes, each of a commit with one check");
  fs.stringVar(&o.idle, "idle", "how long the idle runners are watched (one long-poll period)");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) return fail(st.error());
  if (o.runners <= 0 || o.pushes <= 0) return fail("runners and pushes must be positive");
  if (auto d = parseDuration(o.idle); !d || d->count() <= 0) return fail("bad --idle");
  return o;
}

double rssMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

size_t countIn(const std::string& path, std::string_view what) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find(what) != std::string::npos;
  return n;
}

int runMain(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "%s\n", opts.error().message().c_str());
    return 2;
  }
  auto die = [](const Error& err) {
    std::fprintf(stderr, "bench_pipeline: %s\n", err.message().c_str());
    return 1;
  };
  auto scratch = bench::Scratch::make("pipeline", bench::Scratch::Access::kEveryone);
  if (!scratch) return die(scratch.error());
  const std::string tmpl = scratch->str();
  bench::WholeStack stack(tmpl);
  if (auto s = stack.start(KELVANE_BIN, opts->runners); !s) return die(s.error());
  const Context ctx = Context::background();
  auto pool = db::Pool::open(stack.env("DATABASE_URL"));
  if (!pool) return die(pool.error());
  farmer::loadQueries(ctx);
  db::Pool& db = **pool;

  // The idle runners, for one long-poll period once all have announced themselves.
  if (auto s = bench::WholeStack::waitBoxes(ctx, db, opts->runners, 30s); !s) {
    return die(s.error());
  }
  const std::string access = stack.state() + "/nginx/access.log";
  const char* paths[] = {"/box-longpoll", "/box-livepoll", "/box-ping"};
  std::map<std::string, size_t> before;
  for (const char* p : paths) before[p] = countIn(access, p);
  const auto idle = *parseDuration(opts->idle);
  std::this_thread::sleep_for(idle);
  double maxRSS = 0;
  for (int pid : stack.runnerPids(opts->runners)) maxRSS = std::max(maxRSS, rssMiB(pid));
  fmt::print("idle runners: {}, watched for {}; largest resident size {:.1f} MiB\n", opts->runners,
             opts->idle, maxRSS);
  for (const char* p : paths) {
    fmt::print("  {} requests per runner: {:.1f}\n", p,
               double(countIn(access, p) - before[p]) / opts->runners);
  }
  std::fflush(stdout);

  // A service account with a token pushes; the repo is created by its first push.
  auto issued = bench::WholeStack::benchToken(ctx, db);
  if (!issued) return die(issued.error());
  const std::string token = *issued;
  const std::string gitURL = stack.env("FARMER_GIT_URL");
  const std::string remote = stack.remote(token, "bench");
  const std::string work = tmpl + "/work", byHand = tmpl + "/by-hand";
  auto git = [&](const std::string& dir, std::vector<std::string> args) {
    return bench::gitIn(dir, std::move(args));
  };
  fs::create_directories(work);
  if (auto s = git(work, {"init", "-q", "-b", "main"}); !s) return die(s.error());
  {
    std::ofstream(work + "/Checkfile") << "test: true\n";
    std::ofstream(work + "/counter") << "0\n";
  }
  for (auto args : std::vector<std::vector<std::string>>{
           {"add", "-A"}, {"commit", "-q", "-m", "base"}, {"push", "-q", remote, "main"}}) {
    if (auto s = git(work, args); !s) return die(s.error());
  }
  // The clone by hand fetches as the runners do: the token from a credential helper that reads
  // it from the environment, after the server's 401.
  const std::string plainRemote = gitURL + "/bench.git";
  const std::string handConfig = tmpl + "/by-hand.gitconfig";
  const std::string scope =
      "credential." + gitURL.substr(0, gitURL.find('/', gitURL.find("://") + 3));
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {scope + ".helper", "!f() { test \"$1\" = get && echo \"password=$BENCH_TOKEN\"; }; f"},
           {scope + ".username", "bench"}}) {
    if (auto s = bench::runCommand({.argv = {"git", "config", "--file", handConfig, key, value}});
        !s) {
      return die(s.error());
    }
  }
  const std::vector<std::string> handEnv = {"GIT_CONFIG_GLOBAL=" + handConfig,
                                            "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0",
                                            "BENCH_TOKEN=" + token};
  if (auto s =
          bench::runCommand({.argv = {"git", "clone", "-q", plainRemote, byHand}, .env = handEnv});
      !s) {
    return die(s.error());
  }

  // One open change whose branch every push moves, made as the API makes changes.
  farmer::repos::Registry registry;
  if (auto st = registry.reloadRepos(ctx, db); !st) return die(st.error());
  git::Git hosted(stack.env("GIT_ROOT"), [&](std::string_view slug) {
    farmer::repos::RepoPtr r = registry.repoBySlug(slug);
    return r ? r->DefaultBranch : std::string();
  });
  farmer::changes::ChangeStore changes(db, hosted);
  auto change = changes.createChange(ctx, "bench", std::nullopt);
  if (!change) return die(change.error());
  const std::string branch = change->Branch;

  std::vector<double> pipeline, manual;
  for (int i = 1; i <= opts->pushes; ++i) {
    std::ofstream(work + "/counter") << i << "\n";
    if (auto s = git(work, {"commit", "-q", "-am", fmt::format("push {}", i)}); !s) {
      return die(s.error());
    }
    auto sha = git(work, {"rev-parse", "HEAD"});
    if (!sha) return die(sha.error());
    if (auto s = git(work, {"push", "-q", "-f", remote, "HEAD:refs/heads/" + branch}); !s) {
      return die(s.error());
    }
    const auto pushed = Clock::now();
    const auto giveUp = pushed + 120s;
    std::optional<Clock::time_point> queued, assigned;
    int64_t runID = 0;
    for (;;) {
      auto rows = db.query(ctx, farmer::sql("fetch_commit_jobs"), {"bench", *sha, int64_t(10)});
      if (!rows) return die(rows.error());
      if (!rows->empty() && (*rows)[0].text(3) != "pending") {
        if ((*rows)[0].text(3) != "success") {
          return die(
              errorf("push {}: the check ended {}: {}", i, (*rows)[0].text(3), (*rows)[0].text(4)));
        }
        runID = (*rows)[0].int64(2);
        break;
      }
      if (!queued && !rows->empty()) queued = Clock::now();
      if (queued && !assigned) {
        auto a = db.query(ctx, farmer::sql("fetch_assignments"), {});
        if (!a) return die(a.error());
        for (const auto& row : *a) {
          if (row.text(2) == *sha) assigned = Clock::now();
        }
      }
      if (Clock::now() > giveUp) return die(errorf("push {}: no result within 2 minutes", i));
      std::this_thread::sleep_for(1ms);
    }
    const auto stored = Clock::now();
    pipeline.push_back(Ms(stored - pushed).count());
    // Where the time went: queued and assigned as this loop saw them, and the runner's own
    // account of its set-up from the stored output.
    std::string setup;
    if (auto out = db.query(ctx, farmer::sql("fetch_run_output"), {runID}); out && !out->empty()) {
      std::string text = (*out)[0].bytes(0);
      size_t at = text.find("\nsetup ok ");
      if (at != std::string::npos) setup = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    }
    auto since = [&](const std::optional<Clock::time_point>& t) {
      return t ? fmt::format("{:.0f}", Ms(*t - pushed).count()) : std::string("-");
    };
    fmt::print("  push {:2}: queued {} ms, assigned {} ms, stored {:.0f} ms; {}\n", i,
               since(queued), since(assigned), Ms(stored - pushed).count(), setup);
    std::fflush(stdout);

    // The same work by hand, in a clone one commit behind.
    const auto start = Clock::now();
    if (auto s = bench::runCommand({.argv = {"git", "fetch", "-q"}, .dir = byHand, .env = handEnv});
        !s) {
      return die(s.error());
    }
    const auto fetched = Clock::now();
    if (auto s = bench::runCommand(
            {.argv = {"git", "reset", "-q", "--hard", *sha}, .dir = byHand, .env = handEnv});
        !s) {
      return die(s.error());
    }
    if (auto s = bench::runCommand({.argv = {"bash", "-c", "true"}, .dir = byHand}); !s)
      return die(s.error());
    manual.push_back(Ms(Clock::now() - start).count());
    fmt::print("           by hand {:.0f} ms, its fetch {:.0f} ms\n", manual.back(),
               Ms(fetched - start).count());
  }

  const double p50 = bench::percentile(pipeline, 50), p99 = bench::percentile(pipeline, 99);
  const double h50 = bench::percentile(manual, 50), h99 = bench::percentile(manual, 99);
  fmt::print("push to stored result over {} pushes: p50 {:.1f} ms, p99 {:.1f} ms\n", opts->pushes,
             p50, p99);
  fmt::print("fetch + reset + bash -c true by hand:  p50 {:.1f} ms, p99 {:.1f} ms\n", h50, h99);
  fmt::print("added_ms={:.1f}\n", p50 - h50);
  return 0;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::runMain(argc, argv); }
