// Test support for the farmer's SQL: a fresh database holding the schema for every test
// (copied from a template that `db init` builds once per cluster), named queries, and the
// notifications a statement sends.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/testing.h"
#include "farmer/migrate.h"
#include "farmer/queries.h"

namespace kelvane::farmer::testing {

// The template's name follows the schema's text, so a changed schema gets a new template.
inline std::string schemaTemplateName() {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  for (const auto& f : sqlFiles().files()) {
    if (f.path == "schema.sql" || f.path.starts_with("migrate/")) {
      mix(f.path);
      mix(f.data);
    }
  }
  return fmt::format("farmer_schema_{:016x}", h);
}

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::testing::TestDb::create(schemaTemplateName(), [](const std::string& url) {
      return dbInit(Context::background(), url, sqlFiles());
    });
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }

  db::Pool& pool() { return db_->pool(); }
  const std::string& url() { return db_->url(); }

  // Makes the test's database refuse every connection and drops the ones it has, as a database
  // server that is down would (reachable = false), or lets connections in again.
  void setReachable(bool reachable) {
    auto cluster = db::testing::clusterUrl();
    ASSERT_TRUE(cluster) << cluster.error().message();
    auto admin = db::Pool::open(ctx_, *cluster, 1);
    ASSERT_TRUE(admin) << admin.error().message();
    auto r = (*admin)->exec(ctx_, fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS {}",
                                              db_->name(), reachable ? "true" : "false"));
    ASSERT_TRUE(r) << r.error().message();
    if (reachable) return;
    r = (*admin)->exec(ctx_,
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1",
                       {db_->name()});
    ASSERT_TRUE(r) << r.error().message();
  }

  // Runs SQL text that must succeed.
  db::Rows must(std::string_view sql, const db::Params& params = {}) {
    auto r = pool().query(ctx_, sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : db::Rows();
  }
  // Runs a named query that must succeed.
  db::Rows run(std::string_view name, const db::Params& params = {}) {
    auto r = pool().query(ctx_, farmer::sql(name), params);
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? *r : db::Rows();
  }
  int64_t count(std::string_view sql, const db::Params& params = {}) {
    db::Rows r = must(fmt::format("SELECT count(*) FROM ({}) q", sql), params);
    return r.empty() ? -1 : r[0].int64(0);
  }

  // The channels notified by everything action commits, in the order they arrive. A probe
  // notification sent after the action marks the end, since notifications arrive in commit
  // order.
  std::vector<std::string> notified(const std::function<void()>& action) {
    using namespace std::chrono_literals;
    auto l = db::Listener::open(ctx_, url());
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return {};
    for (std::string_view ch : {"state_wakeup", "change_wakeup", "report", "probe"}) {
      auto r = (*l)->listen(ctx_, ch);
      EXPECT_TRUE(r) << r.error().message();
    }
    action();
    must("SELECT pg_notify('probe', '')");
    std::vector<std::string> got;
    auto [ctx, stop] = withTimeout(ctx_, 10s);
    for (;;) {
      auto n = (*l)->wait(ctx);
      if (!n) {
        ADD_FAILURE() << "waiting for notifications: " << n.error().message();
        return got;
      }
      if (n->channel == "probe") return got;
      got.push_back(n->channel);
    }
  }

  // A registered repo "web" with an open change of each given (num, branch, head).
  void seedChanges(const std::vector<std::tuple<int64_t, std::string, std::string>>& changes) {
    must(
        "INSERT INTO repo (name, slug, owner) VALUES ('web', 'web', 'acme') "
        "ON CONFLICT DO NOTHING");
    for (const auto& [num, branch, head] : changes) {
      must("INSERT INTO change (repo, num, branch, head) VALUES ('web', $1, $2, $3)",
           {num, branch, head});
    }
  }

  // Queues jobs of one Checkfile directory as a push does: runs first, then the jobs.
  void queue(const std::string& sha, const std::string& dir,
             const std::vector<std::string>& names) {
    db::Rows runs = run("insert_runs", {"web", sha, dir, db::Param::textArray(names)});
    std::vector<std::string> got;
    std::vector<int64_t> ids;
    for (const auto& r : runs) {
      got.push_back(r.text(0));
      ids.push_back(r.int64(1));
    }
    run("insert_jobs", {"web", sha, dir, db::Param::textArray(got), db::Param::int64Array(ids)});
  }

  void addBox(const std::string& id) { run("upsert_box", {id, "host-" + id}); }

  // Box to "sha dir/name" of every assignment.
  std::map<std::string, std::string> assignments() {
    std::map<std::string, std::string> out;
    for (const auto& r : run("fetch_assignments")) {
      out[r.text(0)] = fmt::format("{} {}/{}", r.text(2), r.text(3), r.text(4));
    }
    return out;
  }
  std::set<std::string> assignedJobs() {
    std::set<std::string> out;
    for (const auto& [box, job] : assignments()) out.insert(job);
    return out;
  }
  // "sha dir/name" of every job not on a box.
  std::set<std::string> queuedJobs() {
    std::set<std::string> out;
    for (const auto& r : must("SELECT sha, dir, name FROM job j WHERE NOT EXISTS (SELECT 1 "
                              "FROM assignment a WHERE a.repo = j.repo AND a.sha = j.sha AND "
                              "a.dir = j.dir AND a.name = j.name)")) {
      out.insert(fmt::format("{} {}/{}", r.text(0), r.text(1), r.text(2)));
    }
    return out;
  }

  Context ctx_ = Context::background();
  std::unique_ptr<db::testing::TestDb> db_;
};

}  // namespace kelvane::farmer::testing
