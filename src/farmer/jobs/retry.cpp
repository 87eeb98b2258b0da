#include "farmer/jobs/retry.h"

#include "base/text.h"
#include "farmer/jobs/queue.h"
#include "farmer/queries.h"

namespace kelvane::farmer::jobs {

Result<int64_t> insertRetryJob(const Context& ctx, db::Querier& db, const core::Job& job) {
  // Checks of such a directory are never queued (it stands as its Checkfile's error), not even
  // from a run recorded before that held.
  if (std::string why = badDirReason(job.Dir); !why.empty()) {
    return fail("queuing retry: directory " + quote(job.Dir) + ": " + why);
  }
  auto rows = db.query(ctx, sql("insert_retry_job"), {job.Repo, job.SHA, job.Dir, job.Name});
  if (!rows) return fail("queuing retry", rows.error());
  int64_t run = 0;
  auto found = rows->scanFirst(run);
  if (!found) return fail("queuing retry", found.error());
  if (!*found) return fail("queuing retry: no run returned");
  return run;
}

}  // namespace kelvane::farmer::jobs
