// Queuing a check again: a new run of the same job, or the run already queued for it.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "db/pool.h"

namespace kelvane::farmer::jobs {

// Numbers a new run of the job and queues it, in one statement; when the job is already
// queued, its run stays and its number is the answer. Fails with "queuing retry: <cause>",
// and without a word to the database for a directory no box could run checks in.
Result<int64_t> insertRetryJob(const Context& ctx, db::Querier& db, const core::Job& job);

}  // namespace kelvane::farmer::jobs
