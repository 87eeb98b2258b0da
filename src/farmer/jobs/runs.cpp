/*
 * Stores a finished run's report and tells whether a job is still queued, each through one named
 * query whose single-value answer is read from the first row. A database failure comes back as an
 * error, while a missing row is an ordinary answer: no run number, or false.
 */
#include "farmer/jobs/runs.h"

#include "farmer/queries.h"

namespace kelvane::farmer::jobs {

Result<std::optional<int64_t>> markDone(const Context& ctx, db::Querier& db,
                                        core::BoxJobUpdateReq req) {
  const core::Job& j = req.Job;
  // The cast drops the fraction: 1.9996 s is stored as 1999 ms, and anything under a millisecond
  // as 0.
  int64_t elapsedMS = std::chrono::duration_cast<std::chrono::milliseconds>(req.Elapsed).count();
  db::Params params{j.Repo, j.SHA, j.Dir, j.Name, req.Status, req.Desc, elapsedMS};
  // Moved, not copied from a list: the output is most of a report.
  params.push_back(db::Param::bytes(std::move(req.Output)));
  auto rows = db.query(ctx, sql("finalize_job"), params);
  if (!rows) return fail(rows.error());
  int64_t run = 0;
  auto found = rows->scanFirst(run);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<int64_t>();
  return std::optional<int64_t>(run);
}

Result<bool> jobIsLive(const Context& ctx, db::Querier& db, const core::Job& job) {
  auto rows = db.query(ctx, sql("check_job_is_live"), {job.Repo, job.SHA, job.Dir, job.Name});
  if (!rows) return fail(rows.error());
  bool live = false;
  auto found = rows->scanFirst(live);
  if (!found) return fail(found.error());
  // No row leaves nothing to trust in live, so it reads as not live.
  return *found && live;
}

}  // namespace kelvane::farmer::jobs
