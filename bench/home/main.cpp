// What the home page costs: 20 repos, each with 100 open changes, 3 services with deploys and a
// base branch of 60 merged changes. The page's server time (p50 over the requests, each by a
// page with nothing kept from before) against the same queries and git commands run alone in
// the same run (every service, the open changes, and per repo the base branch's log and its
// merged changes); then the same page asked again after a wake that moved nothing. Needs
// DATABASE_URL (scripts/bench starts a private cluster). Ends with "ratio=X again=Y": the
// page over its reads alone (goal: within 1.3), the repeated page over the first (goal: 0.2).
//   bench_home [--repos N] [--changes C] [--requests R]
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
#include "farmer/deploys/deploys.h"
#include "farmer/deploys/services.h"
#include "farmer/pages/home_page.h"
#include "farmer/repos/hosting.h"
#include "git/history.h"
#include "log/log.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

// The page's reads, run alone: what any home page must at least do.
Status readsAlone(const Context& ctx, db::Querier& db, farmer::repos::Hosting& hosting,
                  farmer::changes::ChangeStore& changes) {
  auto services = farmer::deploys::listServices(ctx, db, "");
  if (!services) return fail(services.error());
  auto open = changes.listChanges(ctx, "", core::kChangeInProgress, 100);
  if (!open) return fail(open.error());
  for (const auto& repo : hosting.allRepos()) {
    auto log = git::baseLog(ctx, hosting.git(), repo->Slug, 201);
    if (!log) return fail(log.error());
    std::vector<std::string> shas;
    for (const auto& c : *log) shas.push_back(c.SHA);
    auto merged = farmer::deploys::changesByMergeSHA(ctx, db, repo->Slug, shas);
    if (!merged) return fail(merged.error());
  }
  return {};
}

int run(int argc, char** argv) {
  int repos = 20, changesEach = 100, requests = 50;
  FlagSet flags("bench_home");
  flags.intVar(&repos, "repos", "registered repos");
  flags.intVar(&changesEach, "changes", "open changes per repo");
  flags.intVar(&requests, "requests", "page requests measured");
  if (auto s = bench::parseFlags(flags, argc, argv); !s) {
    std::fprintf(stderr, "bench_home: %s\n", s.error().message().c_str());
    return 2;
  }
  Context ctx = Context::background();
  auto db = bench::schemaDatabase(ctx);
  if (!db) {
    std::fprintf(stderr, "bench_home: %s\n", db.error().message().c_str());
    return 1;
  }
  auto scratch = bench::Scratch::make("home");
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
    for (int r = 0; s && r < repos; r++) {
      std::string slug = fmt::format("repo{:02}", r);
      auto shas = bench::hostedHistory(ctx, pool, hosting.bare(), slug, 60, true);
      if (!shas) {
        s = fail(shas.error());
        break;
      }
      auto open = pool.query(ctx,
                             "INSERT INTO change (repo, num, title, branch, status, updated_at) "
                             "SELECT $1, 1000 + i, 'open change ' || i, 'open' || i, "
                             "'in progress', now() - i * interval '1 minute' "
                             "FROM generate_series(1, $2::int) AS i",
                             {slug, changesEach});
      if (!open) s = fail(open.error());
      for (int k = 0; s && k < 3; k++) {
        std::string svc = fmt::format("svc{}", k);
        auto ins = pool.query(ctx, "INSERT INTO service (repo, name) VALUES ($1, $2)", {slug, svc});
        auto dep = pool.query(ctx,
                              "INSERT INTO deploy (repo, service, sha, deployer) "
                              "VALUES ($1, $2, $3, 'bench')",
                              {slug, svc, (*shas)[shas->size() - 1 - 5 * k]});
        if (!ins || !dep) s = fail(!ins ? ins.error() : dep.error());
      }
    }
    if (s) s = hosting.reloadRepos(ctx);
    std::vector<double> first, again, alone;
    farmer::pages::HomePage::Deps deps{.db = pool,
                                       .registry = hosting.registry(),
                                       .git = hosting.git(),
                                       .changes = changes,
                                       .views = **views};
    for (int i = 0; s && i < requests + 1; i++) {
      // A page with nothing kept, the same page again, and the reads alone, in turn.
      farmer::pages::HomePage page(deps);
      auto handler = [&](http::Request& q, http::Response& r) { page.homeHandler(q, r); };
      auto a = bench::timedGet(handler, "/");
      auto b = bench::timedGet(handler, "/");
      auto t0 = std::chrono::steady_clock::now();
      Status c = readsAlone(ctx, pool, hosting, changes);
      double readMs = Ms(std::chrono::steady_clock::now() - t0).count();
      if (!a || !b || !c) {
        s = fail(!a ? a.error() : !b ? b.error() : c.error());
        break;
      }
      if (i == 0) continue;  // warming up
      first.push_back(*a);
      again.push_back(*b);
      alone.push_back(readMs);
    }
    if (!s) {
      std::fprintf(stderr, "bench_home: %s\n", s.error().message().c_str());
      code = 1;
    } else {
      double f = bench::percentile(first, 50), g = bench::percentile(again, 50),
             r = bench::percentile(alone, 50);
      std::printf("home of %d repos (%d open changes each, 3 services), p50 over %d requests:\n",
                  repos, changesEach, requests);
      std::printf(
          "  page %.2f ms; its reads alone %.2f ms (baseline); again after an idle wake %.2f ms\n",
          f, r, g);
      std::printf("page_ms=%.2f reads_ms=%.2f again_ms=%.2f ratio=%.2f again=%.2f\n", f, r, g,
                  f / r, g / f);
    }
  }
  return code;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
