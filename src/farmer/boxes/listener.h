// The database listener that keeps the box mirror current and wakes the pages, and the sweeper
// that forgets boxes that stopped calling.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace kelvane::farmer {
class Farmer;
}

namespace kelvane::farmer::boxes {

// Reads every assignment into a new mirror map (the old one stays on failure).
Status loadAllBoxState(const Context& ctx, Farmer& f);

// One listening session: connects, listens on state_wakeup, report and change_wakeup, loads the
// mirror, then handles notifications until something fails or ctx ends. Returns why it ended.
Status listenLoop(const Context& ctx, Farmer& f);

// Forever, until ctx ends: listenLoop, log its error, wait the retry delay, again.
void notify(const Context& ctx, Farmer& f);

// Deletes the boxes silent for longer than staleAfter (interval text such as "30s"), asking
// first so that a quiet farmer writes nothing.
Status sweepStaleBoxes(const Context& ctx, db::Querier& db, std::string_view staleAfter);

// Forever, until ctx ends: wait the period, then sweepStaleBoxes; failures are logged.
void gcBoxes(const Context& ctx, db::Querier& db, std::chrono::nanoseconds period);

}  // namespace kelvane::farmer::boxes
