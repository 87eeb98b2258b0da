// Runs as the farmer asks about them: storing a box's report of a finished run, and whether a
// job is still queued.
#pragma once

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
                                        core::BoxJobUpdateReq req);

// Whether a queued (or running) job row exists for the job.
Result<bool> jobIsLive(const Context& ctx, db::Querier& db, const core::Job& job);

}  // namespace kelvane::farmer::jobs
