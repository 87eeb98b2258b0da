/*
 * Answers questions about commits and runs by running named queries and turning their rows into
 * records. Failures carry a prefix naming the question, and a query that finds nothing gives an
 * empty list, an empty optional, false or an empty string instead of an error. The functions keep
 * no state between calls; findRun is the one that may need several queries, stopping at the first
 * that knows the number.
 */
#include "farmer/jobs/runs_read.h"

#include "core/changeid.h"
#include "farmer/queries.h"

namespace kelvane::farmer::jobs {

Result<std::vector<core::Check>> commitJobs(const Context& ctx, db::Querier& db,
                                            std::string_view repo, std::string_view sha,
                                            int64_t limit) {
  auto rows = db.query(ctx, sql("fetch_commit_jobs"), {repo, sha, limit});
  if (!rows) return fail("listing commit jobs", rows.error());
  std::vector<core::Check> checks;
  checks.reserve(rows->size());
  for (const db::Row& r : *rows) {
    core::Check c;
    // Columns are matched to fields by position, so this order has to follow the query's. One
    // unreadable row fails the whole listing; no partial list is returned.
    if (auto st = r.scan(c.Dir, c.Name, c.RunID, c.State, c.Desc, c.ElapsedMS, c.CreatedAt); !st) {
      return fail("listing commit jobs", st.error());
    }
    checks.push_back(std::move(c));
  }
  return checks;
}

// The number is bound as a 64-bit integer: compared with the 32-bit columns, a number beyond
// their range matches nothing rather than failing the statement.
Result<std::optional<RunLookup>> findRun(const Context& ctx, db::Querier& db, int64_t number) {
  RunLookup run{.ID = number};
  // An alias into run, so whichever scan below succeeds fills the record that is returned.
  core::Job& j = run.Job;
  auto done = db.query(ctx, sql("fetch_run_done"), {number});
  if (!done) return fail("finding run", done.error());
  auto found = done->scanFirst(j.Repo, j.SHA, j.Dir, j.Name, run.HasOutput);
  if (!found) return fail("finding run", found.error());
  // A result settles the question, so the later lookups are skipped. This is also the one branch
  // where HasOutput is read from the database.
  if (*found) {
    run.Done = true;
    return run;
  }
  auto live = db.query(ctx, sql("fetch_run_live"), {number});
  if (!live) return fail("finding run", live.error());
  found = live->scanFirst(j.Repo, j.SHA, j.Dir, j.Name);
  if (!found) return fail("finding run", found.error());
  if (*found) {
    run.Live = true;
    return run;
  }
  // Reached only when neither earlier lookup matched. A hit counts as done, but HasOutput keeps
  // its default of false because this scan does not fetch it.
  auto legacy = db.query(ctx, sql("fetch_run_legacy"), {number});
  if (!legacy) return fail("finding run", legacy.error());
  found = legacy->scanFirst(j.Repo, j.SHA, j.Dir, j.Name);
  if (!found) return fail("finding run", found.error());
  if (*found) {
    run.Done = true;
    return run;
  }
  return std::optional<RunLookup>();
}

Result<std::optional<std::string>> runOutput(const Context& ctx, db::Querier& db, int64_t number) {
  auto rows = db.query(ctx, sql("fetch_run_output"), {number});
  if (!rows) return fail("reading run output", rows.error());
  std::string data;
  auto found = rows->scanFirst(data);
  if (!found) return fail("reading run output", found.error());
  // No row and an empty stored output stay distinct: the first gives nullopt, the second an
  // optional holding an empty string.
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(data));
}

Result<bool> shaIsCurrentHead(const Context& ctx, db::Querier& db, std::string_view repo,
                              std::string_view sha) {
  // The status that counts as open is bound from the core constant, so the query depends on its
  // value.
  auto rows = db.query(ctx, sql("check_sha_is_current_head"),
                       {repo, sha, std::string(core::kChangeInProgress)});
  if (!rows) return fail("checking current head", rows.error());
  bool current = false;
  auto found = rows->scanFirst(current);
  if (!found) return fail("checking current head", found.error());
  return *found && current;
}

Result<std::string> changeIDForSHA(const Context& ctx, db::Querier& db, std::string_view repo,
                                   std::string_view sha) {
  auto rows = db.query(ctx, sql("fetch_change_num_for_sha"), {repo, sha});
  if (!rows) return fail("finding change for commit", rows.error());
  int64_t num = 0;
  auto found = rows->scanFirst(num);
  if (!found) return fail("finding change for commit", found.error());
  // Must come before the conversion below, or a commit without a change would get an ID built from
  // number 0.
  if (!*found) return std::string();
  return core::changeID(repo, static_cast<uint64_t>(num));
}

}  // namespace kelvane::farmer::jobs
