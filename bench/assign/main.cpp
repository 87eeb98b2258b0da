// How long a push's jobs take to reach idle boxes: N idle boxes, then M jobs queued the way a
// push queues them (one statement of runs and one of jobs per Checkfile directory), timed until
// every box holds a job. Two baselines, measured in the same run: the same number of rows
// inserted into a plain table (no keys, no triggers), and the very same push with the
// assignment trigger switched off (what the push costs without any assignment). The run fails
// on any error, or when assigning costs more than --max-ratio times the push without it.
// Needs DATABASE_URL (scripts/bench starts a private cluster).
//   bench_assign [--boxes N[,N...]] [--jobs M] [--rounds R] [--max-ratio X]
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../common/database.h"
#include "../common/flags.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/strconv.h"
#include "db/db.h"
#include "farmer/queries.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

struct Options {
  std::vector<int> boxes = {1000, 2000};
  int jobs = 5000;
  int rounds = 3;
  double maxRatio = 5.0;
};

const std::vector<std::string> kDirs = {
    "", "api", "api/v2", "web", "web/ui", "web/ui/widgets", "tools", "docs", "infra", "infra/k8s"};

Result<Options> parse(int argc, char** argv) {
  Options o;
  std::string boxes = "1000,2000";
  FlagSet fs("bench_assign");
  fs.stringVar(&boxes, "boxes", "idle boxes, one run per comma-separated count");
  fs.intVar(&o.jobs, "jobs", "jobs the push queues");
  fs.intVar(&o.rounds, "rounds", "rounds of each measurement");
  fs.floatVar(&o.maxRatio, "max-ratio", "goal: at most this many times the push without assigning");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) return fail(st.error());
  o.boxes.clear();
  for (size_t start = 0;;) {
    size_t comma = boxes.find(',', start);
    auto n = parseInt(std::string_view(boxes).substr(start, comma - start));
    if (!n) return fail("--boxes", n.error());
    o.boxes.push_back(static_cast<int>(*n));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (o.jobs <= 0 || o.rounds <= 0 ||
      std::any_of(o.boxes.begin(), o.boxes.end(), [](int n) { return n <= 0; })) {
    return fail("boxes, jobs and rounds must be positive");
  }
  return o;
}

// The job names of each directory, M in all.
std::vector<std::vector<std::string>> jobNames(int jobs) {
  std::vector<std::vector<std::string>> names(kDirs.size());
  for (int i = 0; i < jobs; i++) names[i % kDirs.size()].push_back(fmt::format("check-{}", i));
  return names;
}

class Bench {
 public:
  explicit Bench(db::Pool& pool) : pool_(pool) {}

  Status exec(std::string_view sql, const db::Params& params = {}) {
    auto r = pool_.query(ctx_, sql, params);
    if (!r) return fail(fmt::format("{}", sql.substr(0, 60)), r.error());
    return {};
  }

  // Empties the tables and puts up an open change and `boxes` idle boxes.
  Status reset(int boxes) {
    if (auto r = exec("TRUNCATE assignment, job, output, result, run, box, change, "
                      "check_expectation, repo, plain RESTART IDENTITY CASCADE");
        !r) {
      return r;
    }
    if (auto r = exec("INSERT INTO repo (name, slug, owner) VALUES ('web', 'web', 'acme')"); !r) {
      return r;
    }
    if (auto r = exec("INSERT INTO change (repo, num, branch, head) "
                      "VALUES ('web', 1, 'feature', 'c0ffee')");
        !r) {
      return r;
    }
    return exec(
        "INSERT INTO box (id, host) SELECT 'box-' || g, 'host-' || g "
        "FROM generate_series(1, $1::int) g",
        {boxes});
  }

  // Queues the jobs as a push does.
  Status push(const std::vector<std::vector<std::string>>& names) {
    for (size_t d = 0; d < kDirs.size(); d++) {
      auto runs = pool_.query(ctx_, farmer::sql("insert_runs"),
                              {"web", "c0ffee", kDirs[d], db::Param::textArray(names[d])});
      if (!runs) return fail("insert_runs", runs.error());
      std::vector<std::string> got;
      std::vector<int64_t> ids;
      for (const auto& r : *runs) {
        got.push_back(r.text(0));
        ids.push_back(r.int64(1));
      }
      auto jobs = pool_.query(
          ctx_, farmer::sql("insert_jobs"),
          {"web", "c0ffee", kDirs[d], db::Param::textArray(got), db::Param::int64Array(ids)});
      if (!jobs) return fail("insert_jobs", jobs.error());
    }
    return {};
  }

  // The push, then waiting until every box that can hold a job holds one.
  Result<Ms> assign(const std::vector<std::vector<std::string>>& names, int64_t expect) {
    auto start = std::chrono::steady_clock::now();
    if (auto r = push(names); !r) return fail(r.error());
    for (;;) {
      auto n = pool_.query(ctx_, "SELECT count(*) FROM assignment");
      if (!n) return fail("counting assignments", n.error());
      if ((*n)[0].int64(0) >= expect) break;
      if (std::chrono::steady_clock::now() - start > 120s) {
        return fail(fmt::format("only {} of {} boxes hold a job after 2 minutes", (*n)[0].int64(0),
                                expect));
      }
      std::this_thread::sleep_for(1ms);
    }
    return Ms(std::chrono::steady_clock::now() - start);
  }

  // The same push with the assignment trigger off: keys, indexes and foreign keys only.
  Result<Ms> bare(const std::vector<std::vector<std::string>>& names) {
    if (auto r = exec("ALTER TABLE job DISABLE TRIGGER job_write"); !r) return fail(r.error());
    auto start = std::chrono::steady_clock::now();
    Status pushed = push(names);
    Ms took(std::chrono::steady_clock::now() - start);
    if (auto r = exec("ALTER TABLE job ENABLE TRIGGER job_write"); !r) return fail(r.error());
    if (!pushed) return fail(pushed.error());
    return took;
  }

  // The same job rows, in the same statements, into a table with no keys and no triggers.
  Result<Ms> plain(const std::vector<std::vector<std::string>>& names) {
    auto start = std::chrono::steady_clock::now();
    for (size_t d = 0; d < kDirs.size(); d++) {
      auto r = pool_.query(ctx_,
                           "INSERT INTO plain (repo, sha, dir, name, run_id) "
                           "SELECT $1::text, $2::text, $3::text, t.name, t.i "
                           "FROM unnest($4::text[]) WITH ORDINALITY AS t(name, i)",
                           {"web", "c0ffee", kDirs[d], db::Param::textArray(names[d])});
      if (!r) return fail("plain insert", r.error());
    }
    return Ms(std::chrono::steady_clock::now() - start);
  }

 private:
  db::Pool& pool_;
  Context ctx_ = Context::background();
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int run(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "bench_assign: %s\n", opts.error().message().c_str());
    return 2;
  }
  Context ctx = Context::background();
  auto db = bench::schemaDatabase(ctx);
  if (!db) {
    std::fprintf(stderr, "bench_assign: %s\n", db.error().message().c_str());
    return 1;
  }
  Bench bench((*db)->pool());
  if (auto r = bench.exec("CREATE TABLE plain (repo text, sha text, dir text, name text, "
                          "run_id bigint)");
      !r) {
    std::fprintf(stderr, "bench_assign: %s\n", r.error().message().c_str());
    return 1;
  }

  bool ok = true;
  auto names = jobNames(opts->jobs);
  for (int boxes : opts->boxes) {
    std::vector<double> assignMs, bareMs, plainMs;
    for (int round = 0; round < opts->rounds; round++) {
      Result<Ms> a = fail("not run"), b = fail("not run"), p = fail("not run");
      if (auto r = bench.reset(boxes); !r) {
        a = fail(r.error());
      } else {
        a = bench.assign(names, std::min(boxes, opts->jobs));
        p = bench.plain(names);
        if (auto r2 = bench.reset(boxes); !r2) {
          b = fail(r2.error());
        } else {
          b = bench.bare(names);
        }
      }
      const Result<Ms>* bad = !a ? &a : !b ? &b : !p ? &p : nullptr;
      if (bad != nullptr) {
        std::printf("assign boxes=%d jobs=%d error=\"%s\"\n", boxes, opts->jobs,
                    bad->error().message().c_str());
        ok = false;
        break;
      }
      assignMs.push_back(a->count());
      bareMs.push_back(b->count());
      plainMs.push_back(p->count());
    }
    if (assignMs.empty()) continue;
    double am = median(assignMs), bm = median(bareMs), pm = median(plainMs);
    bool pass = am <= opts->maxRatio * bm;
    ok = ok && pass;
    std::printf(
        "assign boxes=%d jobs=%d rounds=%zu assign_ms=%.1f push_without_assign_ms=%.1f "
        "plain_table_ms=%.1f vs_push=%.2f vs_plain=%.2f %s\n",
        boxes, opts->jobs, assignMs.size(), am, bm, pm, am / bm, am / pm, pass ? "ok" : "too_slow");
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
