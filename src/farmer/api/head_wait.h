// The long wait on a change's head: an API request that asks to wait is answered once the
// head's checks are settled, the change is no longer open, or the wait's time is up, whichever
// comes first. It re-reads the change after every state-change wake, so a burst of wakes costs
// one read.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "db/pool.h"
#include "farmer/changes/change_store.h"
#include "farmer/live/wake.h"

namespace kelvane::farmer::api {

// Whether nothing more is to be waited for: the change is not open, or its head (the awaited
// sha when one is given) has a settled verdict, green or failed, stored in HeadState.
Result<bool> headSettled(const Context& ctx, db::Querier& db, core::Change& change,
                         std::string_view sha);

struct HeadWait {
  db::Querier& db;
  changes::ChangeStore& changes;
  live::WakeSubscribers& wakes;
  Clock::duration limit;  // how long to hold on before answering unsettled
};

// The change once headSettled holds, or as it is when the limit passes. Fails with ctx's error
// when the request ends, with "no change <ID>" when the change vanished, or with a read error.
Result<core::Change> waitForHead(const Context& ctx, const HeadWait& w, core::Change change,
                                 std::string_view sha);

}  // namespace kelvane::farmer::api
