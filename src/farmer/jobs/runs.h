// The farmer's side of a run's end: storing a box's report, asking whether a job is still
// queued, and pruning old outputs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "db/pool.h"

namespace kelvane::farmer::jobs {

// Moves the job to its result (and its output, when there is any) in one statement; the
// elapsed time is stored in whole milliseconds. Answers the run number, or nothing when no job
// row existed (finished already, or withdrawn).
Result<std::optional<int64_t>> markDone(const Context& ctx, db::Querier& db,
                                        const core::BoxJobUpdateReq& req);

// Whether a queued (or running) job row exists for the job.
Result<bool> jobIsLive(const Context& ctx, db::Querier& db, const core::Job& job);

// Deletes the stored output of every run whose result is more than 30 days old; answers how
// many were deleted.
Result<int64_t> deleteOldOutputs(const Context& ctx, db::Querier& db);

// Forever, until ctx ends: deleteOldOutputs, then sleep for the period. A failure is logged
// and the loop goes on.
void sweepOutputs(const Context& ctx, db::Querier& db, std::chrono::nanoseconds period);

}  // namespace kelvane::farmer::jobs
