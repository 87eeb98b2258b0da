// Whether a repo's page costs more as its history grows: the page of the newest 100 rows of a
// base branch of 10,000 merged changes, against the same page of a branch of 100 merged changes
// measured in the same run. Medians over the requests. Needs DATABASE_URL (scripts/bench starts
// a private cluster). Ends with "growth=X": the long history's time over the short one's
// (goal: within 2).
//   bench_history [--long N] [--short N] [--requests R]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "../common/dashboard.h"
#include "../common/database.h"
#include "../common/flags.h"
#include "../common/measure.h"
#include "../common/scratch.h"
#include "farmer/assets.h"
#include "farmer/changes/change_store.h"
#include "farmer/pages/repo_page.h"
#include "farmer/repos/hosting.h"
#include "log/log.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

int run(int argc, char** argv) {
  int longN = 10000, shortN = 100, requests = 50;
  FlagSet flags("bench_history");
  flags.intVar(&longN, "long", "merged changes on the long history");
  flags.intVar(&shortN, "short", "merged changes on the short history");
  flags.intVar(&requests, "requests", "page requests measured for each");
  if (auto s = bench::parseFlags(flags, argc, argv); !s) {
    std::fprintf(stderr, "bench_history: %s\n", s.error().message().c_str());
    return 2;
  }
  Context ctx = Context::background();
  auto db = bench::schemaDatabase(ctx);
  if (!db) {
    std::fprintf(stderr, "bench_history: %s\n", db.error().message().c_str());
    return 1;
  }
  auto scratch = bench::Scratch::make("history");
  if (!scratch) {
    std::fprintf(stderr, "%s\n", scratch.error().message().c_str());
    return 1;
  }
  const std::string tmpl = scratch->str();
  int code = 0;
  {
    db::Pool& pool = (*db)->pool();
    farmer::repos::Hosting hosting(pool, {.gitRoot = tmpl});
    auto views = farmer::render::Views::parse(farmer::webFiles(), "views", {});
    farmer::changes::ChangeStore changes(pool, hosting.git());
    if (!views) {
      std::fprintf(stderr, "%s\n", views.error().message().c_str());
      return 1;
    }
    Status s;
    for (auto [slug, n] : {std::pair<std::string, int>{"long", longN}, {"short", shortN}}) {
      if (!s) break;
      auto made = bench::hostedHistory(ctx, pool, hosting.bare(), slug, n, true);
      if (!made) s = fail(made.error());
    }
    if (s) s = hosting.reloadRepos(ctx);
    std::vector<double> longMs, shortMs;
    if (s) {
      farmer::pages::RepoPage page({.db = pool,
                                    .registry = hosting.registry(),
                                    .git = hosting.git(),
                                    .changes = changes,
                                    .views = **views});
      auto handler = [&](http::Request& q, http::Response& r) { page.repoHandler(q, r); };
      for (int i = 0; s && i < requests + 1; i++) {
        // Alternating, so that a busy moment of the machine falls on both.
        auto l = bench::timedGet(handler, "/repo/long?n=100");
        auto sh = bench::timedGet(handler, "/repo/short?n=100");
        if (!l || !sh) {
          s = fail(!l ? l.error() : sh.error());
          break;
        }
        if (i == 0) continue;  // warming up
        longMs.push_back(*l);
        shortMs.push_back(*sh);
      }
    }
    if (!s) {
      std::fprintf(stderr, "bench_history: %s\n", s.error().message().c_str());
      code = 1;
    } else {
      double l = bench::percentile(longMs, 50), sh = bench::percentile(shortMs, 50);
      std::printf(
          "page of 100 rows, p50 over %d requests: %d-change history %.2f ms, "
          "%d-change history %.2f ms (baseline)\n",
          requests, longN, l, shortN, sh);
      std::printf("long_ms=%.2f short_ms=%.2f growth=%.2f\n", l, sh, l / sh);
    }
  }
  return code;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
