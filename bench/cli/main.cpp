// How fast the command line answers: on a whole local stack (scripts/stack: PostgreSQL, the
// farmer, nginx, one runner) whose repo has C open changes, `kelvane list` and `kelvane show ID`
// run R times each from a clone set up by `kelvane git setup`; in the same run, alternating with
// them, what each command needs done by hand: the git commands it runs (the clone's origin,
// kelvane.url, `git credential fill`) and its one API request by curl. Medians of the runs.
// Then `kelvane show --wait` in a change's worktree, W times: a commit whose one check sleeps
// is pushed, the wait started, and the time from the check's result being stored to the
// client's exit taken. The last line is ratio=<the larger of the two command ratios> with each
// ratio and wait_ms=<p50 of those times>.
//   bench_cli [--changes C] [--runs R] [--waits W]
#include <fmt/core.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../common/flags.h"
#include "../common/measure.h"
#include "../common/scratch.h"
#include "../common/whole_stack.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "db/db.h"
#include "db/listener.h"
#include "farmer/accounts/accounts.h"
#include "farmer/accounts/tokens.h"
#include "farmer/queries.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;
using namespace std::chrono_literals;

struct Options {
  int changes = 200;
  int runs = 20;
  int waits = 10;
};

Result<Options> parse(int argc, char** argv) {
  Options o;
  FlagSet fs("bench_cli");
  fs.intVar(&o.changes, "changes", "open changes in the repo");
  fs.intVar(&o.runs, "runs", "runs of each command and of its work by hand");
  fs.intVar(&o.waits, "waits", "pushes waited for with show --wait");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) return fail(st.error());
  if (o.changes <= 0 || o.runs <= 0 || o.waits <= 0) {
    return fail("changes, runs and waits must be positive");
  }
  return o;
}

// Times of one command against the same work by hand, run alternately.
struct Pair {
  std::vector<double> ours, byHand;
};

void report(const char* what, const char* hand, const Pair& p) {
  fmt::print("{}: p50 {:.1f} ms, p90 {:.1f} ms\n", what, bench::percentile(p.ours, 50),
             bench::percentile(p.ours, 90));
  fmt::print("  by hand ({}): p50 {:.1f} ms, p90 {:.1f} ms\n", hand,
             bench::percentile(p.byHand, 50), bench::percentile(p.byHand, 90));
}

double ratio(const Pair& p) {
  return bench::percentile(p.ours, 50) / bench::percentile(p.byHand, 50);
}

int runMain(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "%s\n", opts.error().message().c_str());
    return 2;
  }
  auto die = [](const Error& err) {
    std::fprintf(stderr, "bench_cli: %s\n", err.message().c_str());
    return 1;
  };
  auto scratch = bench::Scratch::make("cli", bench::Scratch::Access::kEveryone);
  if (!scratch) return die(scratch.error());
  const std::string dir = scratch->str();
  bench::WholeStack stack(dir);
  if (auto s = stack.start(KELVANE_BIN, 1); !s) return die(s.error());
  const Context ctx = Context::background();
  auto pool = db::Pool::open(stack.env("DATABASE_URL"));
  if (!pool) return die(pool.error());
  farmer::loadQueries(ctx);
  db::Pool& db = **pool;

  auto issued = bench::WholeStack::benchToken(ctx, db);
  if (!issued) return die(issued.error());
  const std::string token = *issued;
  const std::string front = stack.env("FARMER_URL");
  const std::string gitURL = stack.env("FARMER_GIT_URL");
  const std::string host = front.substr(front.find("://") + 3);

  // A developer's home: git set up for the farmer by the client itself.
  const std::string home = dir + "/home";
  fs::create_directories(home);
  const std::vector<std::string> env = {"HOME=" + home, "GIT_CONFIG_NOSYSTEM=1",
                                        "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=/bin/false"};
  const std::vector<std::string> unset = {"GIT_CONFIG_GLOBAL", "KELVANE_URL", "KELVANE_TOKEN",
                                          "EDITOR", "VISUAL"};
  auto cmd = [&](const std::string& cwd, std::vector<std::string> argv, std::string in = "") {
    return Command{.argv = std::move(argv),
                   .dir = cwd,
                   .env = env,
                   .stdinData = std::move(in),
                   .unsetEnv = unset};
  };
  auto git = [&](const std::string& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    return bench::runCommand(cmd(cwd, std::move(args)));
  };
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"user.name", "bench"},
           {"user.email", "bench@example.com"},
           {"init.defaultBranch", "main"},
           {"credential.helper", "store --file=" + home + "/.git-credentials"}}) {
    if (auto s = git(home, {"config", "--global", k, v}); !s) return die(s.error());
  }
  if (auto s =
          bench::runCommand(cmd(home, {KELVANE_BIN, "git", "setup", gitURL + "/"}, token + "\n"));
      !s) {
    return die(s.error());
  }

  // The repo, created by its first push, and the developer's clone of it. Its check sleeps, so
  // that a wait is under way when it ends.
  const std::string seed = dir + "/seed", clone = home + "/bench";
  fs::create_directories(seed);
  std::ofstream(seed + "/Checkfile") << "test: sleep 1\n";
  std::ofstream(seed + "/counter") << "0\n";
  for (auto args :
       std::vector<std::vector<std::string>>{{"init", "-q"},
                                             {"add", "-A"},
                                             {"commit", "-q", "-m", "base"},
                                             {"push", "-q", gitURL + "/bench.git", "main"}}) {
    if (auto s = git(seed, args); !s) return die(s.error());
  }
  if (auto s = git(home, {"clone", "-q", gitURL + "/bench.git", clone}); !s) {
    return die(s.error());
  }

  // The open changes, made through the API.
  std::string waitID, waitBranch;
  for (int i = 0; i < opts->changes; ++i) {
    auto made =
        bench::runCommand({.argv = {"curl", "-sS", "-f", "-H", "Authorization: Bearer " + token,
                                    "-H", "Content-Type: application/json", "-d",
                                    R"({"Repo":"bench"})", front + "/api/changes"}});
    if (!made) return die(made.error());
    if (i == 0) {
      auto j = nlohmann::json::parse(*made, nullptr, false);
      if (!j.is_object() || !j["ID"].is_string() || !j["Branch"].is_string()) {
        return die(Error("a new change's answer: " + *made));
      }
      waitID = j["ID"];
      waitBranch = j["Branch"];
    }
  }
  fmt::print("stack up; {} open changes in repo bench\n", opts->changes);
  std::fflush(stdout);

  // `kelvane show --wait` in the change's worktree: each push's check result stored, then the
  // client's exit.
  if (auto s = git(clone, {"checkout", "-q", "-b", waitBranch}); !s) return die(s.error());
  std::vector<double> waits, answers, notified;
  // When the database tells its listeners that a result was stored (the farmer listens the same
  // way): the database's share of a wait.
  auto listener = db::Listener::open(ctx, stack.env("DATABASE_URL"));
  if (!listener) return die(listener.error());
  if (auto st = (*listener)->listen(ctx, "report"); !st) return die(st.error());
  std::mutex reportsMu;
  std::vector<std::chrono::system_clock::time_point> reports;
  auto [listening, stopListening] = withCancel(ctx);
  std::thread listen([&, l = listener->get(), listening = listening] {
    while (l->wait(listening)) {
      std::lock_guard lock(reportsMu);
      reports.push_back(std::chrono::system_clock::now());
    }
  });
  // The first report at or after t.
  auto reportAfter = [&](std::chrono::system_clock::time_point t) {
    std::lock_guard lock(reportsMu);
    for (auto r : reports) {
      if (r >= t) return r;
    }
    return t;
  };
  int early = 0;
  for (int i = 1; i <= opts->waits; ++i) {
    std::ofstream(clone + "/counter") << i << "\n";
    if (auto s = git(clone, {"commit", "-q", "-am", fmt::format("change {}", i)}); !s) {
      return die(s.error());
    }
    auto sha = git(clone, {"rev-parse", "HEAD"});
    if (!sha) return die(sha.error());
    if (auto s = git(clone, {"push", "-q", "origin", "HEAD:refs/heads/" + waitBranch}); !s) {
      return die(s.error());
    }
    const auto started = std::chrono::system_clock::now();
    // Beside it, the same long wait by curl: when the farmer's answer reaches a client.
    std::chrono::system_clock::time_point answered;
    Status curled;
    std::thread byCurl([&, sha = *sha] {
      auto r = bench::runCommand(cmd(
          clone, {"curl", "-sS", "-f", "-o", "/dev/null", "-H", "Authorization: Bearer " + token,
                  front + "/api/changes/" + waitID + "?wait=1&sha=" + sha}));
      answered = std::chrono::system_clock::now();
      if (!r) curled = fail(r.error());
    });
    ProcessResult w = runProcess(ctx, cmd(clone, {KELVANE_BIN, "show", "--wait"}));
    const auto returned = std::chrono::system_clock::now();
    byCurl.join();
    if (!curled) return die(curled.error());
    if (!w.ok()) return die(errorf("show --wait: {}: {}", w.status.error().message(), w.err));
    auto rows = db.query(
        ctx, "SELECT extract(epoch FROM max(created_at))::float8 FROM result WHERE sha = $1",
        {*sha});
    if (!rows) return die(rows.error());
    if (rows->empty() || (*rows)[0].isNull(0)) return die(Error("no stored result after the wait"));
    const auto stored = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>((*rows)[0].float64(0))));
    const auto reported = reportAfter(stored);
    if (stored < started) {
      ++early;
    } else {
      waits.push_back(Ms(returned - stored).count());
      answers.push_back(Ms(answered - stored).count());
      notified.push_back(Ms(reported - stored).count());
    }
    fmt::print(
        "  wait {:2}: returned {:.1f} ms after the result was stored ({:.0f} ms in all); the "
        "database's notice {:.1f} ms after, curl's same wait {:.1f} ms\n",
        i, Ms(returned - stored).count(), Ms(returned - started).count(),
        Ms(reported - stored).count(), Ms(answered - stored).count());
    std::fflush(stdout);
  }
  stopListening.cancel();
  listen.join();
  if (waits.empty()) return die(Error("every check ended before its wait began"));
  if (auto s = git(clone, {"checkout", "-q", "main"}); !s) return die(s.error());

  // The commands against the same work by hand, alternately.
  const std::string creds = fmt::format("protocol=http\nhost={}\n\n", host);
  std::vector<Command> gitByHand = {cmd(clone, {"git", "config", "--get", "remote.origin.url"}),
                                    cmd(clone, {"git", "config", "--get", "kelvane.url"}),
                                    cmd(clone, {"git", "credential", "fill"}, creds)};
  auto byHand = [&](const std::string& path, double& gitMs) -> Result<double> {
    const auto t0 = std::chrono::steady_clock::now();
    std::string password;
    for (const Command& c : gitByHand) {
      auto out = bench::runCommand(c);
      if (!out) return fail(out.error());
      if (size_t at = out->find("password="); at != std::string::npos) {
        password = out->substr(at + 9, out->find('\n', at) - at - 9);
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    auto got = bench::runCommand(
        cmd(clone, {"curl", "-sS", "-f", "-H", "Authorization: Bearer " + password, front + path}));
    if (!got) return fail(got.error());
    gitMs = Ms(t1 - t0).count();
    return Ms(std::chrono::steady_clock::now() - t0).count();
  };
  auto ours = [&](std::vector<std::string> argv) -> Result<double> {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = bench::runCommand(cmd(clone, std::move(argv)));
    if (!out) return fail(out.error());
    return Ms(std::chrono::steady_clock::now() - t0).count();
  };
  Pair list, show;
  std::vector<double> gitTimes, starts, listCurl, showCurl;
  const std::string listPath = "/api/changes?repo=bench&status=in%20progress";
  const std::string showPath = "/api/changes/" + waitID;
  for (int i = 0; i < opts->runs; ++i) {
    double g = 0;
    for (auto [pair, argv, path] :
         {std::tuple{&list, std::vector<std::string>{KELVANE_BIN, "list"}, listPath},
          std::tuple{&show, std::vector<std::string>{KELVANE_BIN, "show", waitID}, showPath}}) {
      auto a = ours(argv);
      if (!a) return die(a.error());
      auto b = byHand(path, g);
      if (!b) return die(b.error());
      pair->ours.push_back(*a);
      pair->byHand.push_back(*b);
      gitTimes.push_back(g);
      (pair == &show ? showCurl : listCurl).push_back(*b - g);
    }
    // The client's own start and exit, without a request or git.
    auto h = ours({KELVANE_BIN, "list", "--help"});
    if (!h) return die(h.error());
    starts.push_back(*h);
  }
  auto listed = bench::runCommand(cmd(clone, {KELVANE_BIN, "list"}));
  if (!listed) return die(listed.error());
  size_t lines = 0;
  for (char c : *listed) lines += c == '\n';
  fmt::print("kelvane list printed {} lines\n", lines + 1);

  report("kelvane list", "git config x2, git credential fill, curl", list);
  report("kelvane show", "git config x2, git credential fill, curl", show);
  fmt::print(
      "  of the work by hand, the three git commands: p50 {:.1f} ms; curl's list: p50 {:.1f} "
      "ms; curl's show: p50 {:.1f} ms\n",
      bench::percentile(gitTimes, 50), bench::percentile(listCurl, 50),
      bench::percentile(showCurl, 50));
  fmt::print("  kelvane list --help (the client's start and exit alone): p50 {:.1f} ms\n",
             bench::percentile(starts, 50));
  fmt::print(
      "show --wait over {} pushes: returned p50 {:.1f} ms, max {:.1f} ms after the result was "
      "stored ({} ended before the wait began)\n",
      opts->waits, bench::percentile(waits, 50), bench::percentile(waits, 100), early);
  fmt::print("  the same wait by curl: answered p50 {:.1f} ms, max {:.1f} ms after\n",
             bench::percentile(answers, 50), bench::percentile(answers, 100));
  fmt::print(
      "  the database's notice of the stored result (transaction start to a listener): p50 "
      "{:.1f} ms, max {:.1f} ms after\n",
      bench::percentile(notified, 50), bench::percentile(notified, 100));
  const double lr = ratio(list), sr = ratio(show);
  fmt::print("list_ratio={:.2f} show_ratio={:.2f} ratio={:.2f} wait_ms={:.1f} wait_max_ms={:.1f}\n",
             lr, sr, std::max(lr, sr), bench::percentile(waits, 50), bench::percentile(waits, 100));
  return 0;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::runMain(argc, argv); }
