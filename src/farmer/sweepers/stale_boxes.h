// The stale-box sweeper: a box that stopped pinging is forgotten, so that the database hands
// its job to another box.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace kelvane::farmer::sweepers {

// Deletes the boxes silent for longer than staleAfter (interval text such as "30s"), asking
// first so that a quiet farmer writes nothing.
Status sweepStaleBoxes(const Context& ctx, db::Querier& db, std::string_view staleAfter);

// Forever, until ctx ends: wait the period, then sweepStaleBoxes; failures are logged.
// The loop, despite its name; one pass is sweepStaleBoxes.
void gcBoxes(const Context& ctx, db::Querier& db, std::chrono::nanoseconds period);

}  // namespace kelvane::farmer::sweepers
