// How fast a queued job reaches a waiting box: K boxes long-poll the farmer over HTTP, jobs are
// queued the way a push queues them (runs, then jobs, in one transaction), and each box's wait
// is timed from the moment the transaction commits until its long poll answers with its job.
// The baseline, measured in the same run on the same database and under the same pacing: one
// committed NOTIFY seen by a LISTEN connection plus one simple query, which is the least any
// delivery through the listener costs.
// Fails on any error, or when the median exceeds --max-ratio times the baseline's median.
// Needs DATABASE_URL (scripts/bench starts a private cluster).
//   bench_dispatch [--boxes K] [--rounds R] [--max-ratio X]
#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "../common/database.h"
#include "../common/flags.h"
#include "../common/measure.h"
#include "../common/served_farmer.h"
#include "base/flags.h"
#include "core/json.h"
#include "db/db.h"
#include "farmer/queries.h"
#include "http/testing.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kToken = "bench-token";
constexpr std::string_view kSHA = "c0ffee";
// Before each round and each baseline sample.
constexpr auto kPause = 20ms;

struct Options {
  int boxes = 20;
  int rounds = 50;
  double maxRatio = 10.0;
};

Result<Options> parse(int argc, char** argv) {
  Options o;
  FlagSet fs("bench_dispatch");
  fs.intVar(&o.boxes, "boxes", "long-polling boxes");
  fs.intVar(&o.rounds, "rounds", "pushes to time");
  fs.floatVar(&o.maxRatio, "max-ratio", "goal: p50 at most this many times the baseline");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) return fail(st.error());
  if (o.boxes <= 0 || o.rounds <= 0) return fail("boxes and rounds must be positive");
  return o;
}

// The rounds' shared state: which round runs, and when each box heard of its job.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  int round = -1;                              // guarded by mu
  std::vector<SteadyClock::time_point> heard;  // guarded by mu; per box, this round
  std::vector<bool> idlePolling;               // guarded by mu; per box: waits with no job
  std::string error;                           // guarded by mu
  std::atomic<bool> stop{false};
};

// One box: long-polls forever with the state the farmer last gave it.
void box(int i, uint16_t port, Board& board) {
  auto conn = http::testing::Conn::dial(port);
  core::BoxState state{.ID = fmt::format("box-{:03d}", i)};
  auto failWith = [&](std::string why) {
    std::lock_guard lock(board.mu);
    if (board.error.empty()) board.error = std::move(why);
    board.cv.notify_all();
  };
  if (!conn) return failWith("cannot connect");
  while (!board.stop) {
    {
      std::lock_guard lock(board.mu);
      board.idlePolling[i] = state.Job.empty();
    }
    board.cv.notify_all();
    if (!conn->send(bench::boxPost("/box-longpoll", kToken, core::encodeJson(state)))) {
      return failWith("sending a long poll failed");
    }
    auto answer = conn->read(60s);
    auto now = SteadyClock::now();
    if (!answer || answer->status != 200) {
      return failWith(fmt::format("long poll answered {}", answer ? answer->status : 0));
    }
    {
      std::lock_guard lock(board.mu);
      board.idlePolling[i] = false;
    }
    auto next = core::decodeJson<core::BoxState>(answer->body);
    if (!next) return failWith(next.error().message());
    state = *next;
    std::lock_guard lock(board.mu);
    if (board.round >= 0 && state.Job.Name.starts_with(fmt::format("r{}-", board.round)) &&
        board.heard[i] == SteadyClock::time_point()) {
      board.heard[i] = now;
      board.cv.notify_all();
    }
  }
}

int run(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "bench_dispatch: %s\n", opts.error().message().c_str());
    return 2;
  }
  auto die = [](const Error& e) {
    std::fprintf(stderr, "bench_dispatch: %s\n", e.message().c_str());
    return 1;
  };
  Context ctx = Context::background();
  auto tdb = bench::schemaDatabase(ctx);
  if (!tdb) return die(tdb.error());
  db::Pool& pool = (*tdb)->pool();
  for (const char* stmt : {"INSERT INTO repo (name, slug, owner) VALUES ('web', 'web', 'acme')",
                           "INSERT INTO change (repo, num, branch, head) "
                           "VALUES ('web', 1, 'feature', 'c0ffee')"}) {
    if (auto r = pool.exec(ctx, stmt); !r) return die(r.error());
  }

  // The baseline: a NOTIFY committed the way a round commits its jobs (after the same pause, in
  // a transaction that ran two statements first), seen by a LISTEN connection, then one simple
  // query. A machine that has been idle wakes up slower than a busy one, so back-to-back samples
  // (printed too) would flatter the baseline.
  std::vector<double> base, hot;
  {
    auto l = db::Listener::open(ctx, (*tdb)->url());
    if (!l) return die(l.error());
    if (auto r = (*l)->listen(ctx, "bench_probe"); !r) return die(r.error());
    auto sample = [&](bool paced) -> Status {
      if (paced) std::this_thread::sleep_for(kPause);
      auto tx = pool.begin(ctx);
      if (!tx) return fail(tx.error());
      for (const char* stmt : {"SELECT 1", "SELECT 1", "SELECT pg_notify('bench_probe', '')"}) {
        if (auto r = tx->query(ctx, stmt); !r) return fail(r.error());
      }
      auto start = SteadyClock::now();
      if (auto r = tx->commit(ctx); !r) return fail(r.error());
      if (auto n = (*l)->wait(ctx); !n) return fail(n.error());
      if (auto r = pool.query(ctx, "SELECT 1"); !r) return fail(r.error());
      (paced ? base : hot).push_back(Ms(SteadyClock::now() - start).count());
      return ok();
    };
    for (int i = 0; i < opts->rounds * 2; i++) {
      if (auto st = sample(false); !st) return die(st.error());
    }
    for (int i = 0; i < opts->rounds * 2; i++) {
      if (auto st = sample(true); !st) return die(st.error());
    }
  }

  auto served = bench::ServedFarmer::start(ctx, (*tdb)->url(), kToken);
  if (!served) return die(served.error());
  for (int i = 0; i < opts->boxes; i++) {
    if (auto r = pool.exec(ctx, farmer::sql("upsert_box"), {fmt::format("box-{:03d}", i), "bench"});
        !r) {
      return die(r.error());
    }
  }

  Board board;
  board.heard.resize(opts->boxes);
  board.idlePolling.resize(opts->boxes);
  std::vector<std::thread> boxes;
  for (int i = 0; i < opts->boxes; i++) {
    boxes.emplace_back(box, i, (*served)->port(), std::ref(board));
  }

  std::vector<double> lat;
  std::string error;
  for (int round = 0; round < opts->rounds && error.empty(); round++) {
    {
      // Every box idle and waiting in its long poll.
      std::unique_lock lock(board.mu);
      bool ready = board.cv.wait_for(lock, 10s, [&] {
        return !board.error.empty() ||
               std::all_of(board.idlePolling.begin(), board.idlePolling.end(),
                           [](bool b) { return b; });
      });
      if (!board.error.empty() || !ready) {
        error = ready ? board.error : "boxes did not come back idle";
        break;
      }
      board.round = round;
      std::fill(board.heard.begin(), board.heard.end(), SteadyClock::time_point());
    }
    std::this_thread::sleep_for(kPause);  // the polls are in the farmer, waiting

    std::vector<std::string> names;
    for (int i = 0; i < opts->boxes; i++) names.push_back(fmt::format("r{}-{:03d}", round, i));
    auto tx = pool.begin(ctx);
    if (!tx) return die(tx.error());
    auto runs =
        tx->query(ctx, farmer::sql("insert_runs"), {"web", kSHA, "/", db::Param::textArray(names)});
    if (!runs) return die(runs.error());
    std::vector<std::string> got;
    std::vector<int64_t> ids;
    for (const auto& r : *runs) {
      got.push_back(r.text(0));
      ids.push_back(r.int64(1));
    }
    if (auto r =
            tx->query(ctx, farmer::sql("insert_jobs"),
                      {"web", kSHA, "/", db::Param::textArray(got), db::Param::int64Array(ids)});
        !r) {
      return die(r.error());
    }
    auto committed = SteadyClock::now();
    if (auto r = tx->commit(ctx); !r) return die(r.error());

    {
      std::unique_lock lock(board.mu);
      bool all = board.cv.wait_for(lock, 10s, [&] {
        return !board.error.empty() ||
               std::none_of(board.heard.begin(), board.heard.end(),
                            [](auto t) { return t == SteadyClock::time_point(); });
      });
      if (!board.error.empty() || !all) {
        error = all ? board.error : "not every box got its job within 10s";
        break;
      }
      for (auto t : board.heard) lat.push_back(Ms(t - committed).count());
    }
    // Take the jobs away again; the boxes learn it through their polls.
    if (auto r = pool.exec(ctx, "DELETE FROM job"); !r) return die(r.error());
  }
  board.stop = true;
  if (auto r = pool.exec(ctx, "DELETE FROM box"); !r) error = r.error().message();
  (*served)->stop();
  for (auto& t : boxes) t.join();
  if (!error.empty()) {
    std::printf("dispatch boxes=%d error=\"%s\"\n", opts->boxes, error.c_str());
    return 1;
  }

  double p50 = bench::percentile(lat, 50), p99 = bench::percentile(lat, 99);
  double b50 = bench::percentile(base, 50), b99 = bench::percentile(base, 99);
  double h50 = bench::percentile(hot, 50);
  bool pass = p50 <= opts->maxRatio * b50;
  std::printf(
      "dispatch boxes=%d rounds=%d commit_to_answer_p50_ms=%.3f p99_ms=%.3f "
      "baseline_notify_listen_query_p50_ms=%.3f p99_ms=%.3f (back_to_back_p50_ms=%.3f) "
      "ratio_p50=%.2f goal<=%.0f %s\n",
      opts->boxes, opts->rounds, p50, p99, b50, b99, h50, p50 / b50, opts->maxRatio,
      pass ? "ok" : "too_slow");
  return pass ? 0 : 1;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
