#include "farmer/jobs/runs_read.h"

#include "core/changeid.h"
#include "farmer/queries.h"

namespace kelvane::farmer::jobs {

namespace {

core::Job jobOf(const db::Row& r) { return {r.text(0), r.text(1), r.text(2), r.text(3)}; }

}  // namespace

Result<std::vector<core::Check>> commitJobs(const Context& ctx, db::Querier& db,
                                            std::string_view repo, std::string_view sha,
                                            int64_t limit) {
  auto rows = db.query(ctx, sql("fetch_commit_jobs"), {repo, sha, limit});
  if (!rows) return fail("listing commit jobs", rows.error());
  std::vector<core::Check> checks;
  checks.reserve(rows->size());
  for (const db::Row& r : *rows) {
    checks.push_back({.Dir = r.text(0),
                      .Name = r.text(1),
                      .RunID = r.int64(2),
                      .State = r.text(3),
                      .Desc = r.text(4),
                      .ElapsedMS = r.int64(5),
                      .CreatedAt = r.time(6)});
  }
  return checks;
}

// The number is bound as a 64-bit integer: compared with the 32-bit columns, a number beyond
// their range matches nothing rather than failing the statement.
Result<std::optional<RunLookup>> findRun(const Context& ctx, db::Querier& db, int64_t number) {
  auto done = db.query(ctx, sql("fetch_run_done"), {number});
  if (!done) return fail("finding run", done.error());
  if (!done->empty()) {
    const db::Row r = (*done)[0];
    return RunLookup{.ID = number, .Job = jobOf(r), .Done = true, .HasOutput = r.boolean(4)};
  }
  auto live = db.query(ctx, sql("fetch_run_live"), {number});
  if (!live) return fail("finding run", live.error());
  if (!live->empty()) return RunLookup{.ID = number, .Job = jobOf((*live)[0]), .Live = true};
  auto legacy = db.query(ctx, sql("fetch_run_legacy"), {number});
  if (!legacy) return fail("finding run", legacy.error());
  if (!legacy->empty()) return RunLookup{.ID = number, .Job = jobOf((*legacy)[0]), .Done = true};
  return std::optional<RunLookup>();
}

Result<std::optional<std::string>> runOutput(const Context& ctx, db::Querier& db, int64_t number) {
  auto rows = db.query(ctx, sql("fetch_run_output"), {number});
  if (!rows) return fail("reading run output", rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*rows)[0].bytes(0));
}

Result<bool> shaIsCurrentHead(const Context& ctx, db::Querier& db, std::string_view repo,
                              std::string_view sha) {
  auto rows = db.query(ctx, sql("check_sha_is_current_head"),
                       {repo, sha, std::string(core::kChangeInProgress)});
  if (!rows) return fail("checking current head", rows.error());
  return !rows->empty() && (*rows)[0].boolean(0);
}

Result<std::string> changeIDForSHA(const Context& ctx, db::Querier& db, std::string_view repo,
                                   std::string_view sha) {
  auto rows = db.query(ctx, sql("fetch_change_num_for_sha"), {repo, sha});
  if (!rows) return fail("finding change for commit", rows.error());
  if (rows->empty()) return std::string();
  return core::changeID(repo, static_cast<uint64_t>((*rows)[0].int64(0)));
}

}  // namespace kelvane::farmer::jobs
