// The output sweeper: stored run output is kept for 30 days after its result.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace kelvane::farmer::sweepers {

// Deletes the stored output of every run whose result is more than 30 days old; answers how
// many were deleted.
Result<int64_t> deleteOldOutputs(const Context& ctx, db::Querier& db);

// Forever, until ctx ends: deleteOldOutputs, then sleep for the period. A failure is logged
// and the loop goes on. The loop, despite its name; one pass is deleteOldOutputs.
void sweepOutputs(const Context& ctx, db::Querier& db, std::chrono::nanoseconds period);

}  // namespace kelvane::farmer::sweepers
