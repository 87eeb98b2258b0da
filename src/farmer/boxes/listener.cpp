/*
 * Keeps the box mirror in step with the database and removes stale boxes. notify() runs one
 * listenLoop() session after another; a session reloads the whole mirror on state_wakeup and
 * merely wakes the subscribers on the other two channels. gcBoxes() is a separate loop that shares
 * no state with them here.
 */
#include "farmer/boxes/listener.h"

#include "db/listener.h"
#include "farmer/config.h"
#include "farmer/farmer.h"
#include "farmer/queries.h"
#include "log/log.h"

namespace kelvane::farmer::boxes {

Status loadAllBoxState(const Context& ctx, Farmer& f) {
  auto rows = f.db().query(ctx, sql("fetch_assignments"));
  if (!rows) return fail("querying box state", rows.error());
  BoxStateMap states;
  for (const auto& r : *rows) {
    core::BoxState s;
    core::Job& j = s.Job;
    if (auto st = r.scan(s.ID, j.Repo, j.SHA, j.Dir, j.Name); !st) {
      return fail("scanning box state", st.error());
    }
    std::string box = s.ID;
    // If two rows name the same box, the later one wins.
    states[std::move(box)] = std::move(s);
  }
  // The mirror is swapped before subscribers wake, so they find the new state.
  f.boxStates().replace(std::move(states));
  f.wakeStateSubscribers();
  return ok();
}

Status listenLoop(const Context& ctx, Farmer& f) {
  auto l = db::Listener::open(ctx, f.config().dbURL);
  if (!l) return fail("listener connect", l.error());
  for (std::string_view ch : {"state_wakeup", "report", "change_wakeup"}) {
    if (auto st = (*l)->listen(ctx, ch); !st) {
      return fail(fmt::format("listen {}", ch), st.error());
    }
  }
  // Loaded only after listening has begun: a change made during the load still sends a
  // notification, whereas loading first would leave a gap in which it could be missed.
  if (auto st = loadAllBoxState(ctx, f); !st) return fail("boot loadAllBoxState", st.error());
  for (;;) {
    auto n = (*l)->wait(ctx);
    if (!n) return fail("wait notification", n.error());
    if (n->channel == "state_wakeup") {
      // A failed reload does not end the session; the old mirror serves until the next
      // state_wakeup.
      if (auto st = loadAllBoxState(ctx, f); !st) log::error(ctx, st.error(), "loadAllBoxState");
    } else if (n->channel == "report" || n->channel == "change_wakeup") {
      f.wakeStateSubscribers();
    }
  }
}

void notify(const Context& ctx, Farmer& f) {
  while (!ctx.done()) {
    Status st = listenLoop(ctx, f);
    // A session that ended because ctx did is not logged as a failure.
    if (ctx.done()) return;
    log::error(ctx, st.error(), "listener");
    if (ctx.waitFor(f.config().timing.listenerRetry)) return;
  }
}

Status sweepStaleBoxes(const Context& ctx, db::Querier& db, std::string_view staleAfter) {
  auto stale = db.query(ctx, sql("check_stale_boxes"), {staleAfter});
  if (!stale) return fail("looking for stale boxes", stale.error());
  bool any = false;
  if (auto found = stale->scanFirst(any); !found) {
    return fail("looking for stale boxes", found.error());
  }
  if (!any) return ok();
  if (auto r = db.exec(ctx, sql("delete_stale_boxes"), {staleAfter}); !r) {
    return fail("deleting stale boxes", r.error());
  }
  return ok();
}

void gcBoxes(const Context& ctx, db::Querier& db, std::chrono::nanoseconds period) {
  // Waits first, so the first sweep comes one full period after the start.
  while (!ctx.waitFor(period)) {
    if (auto st = sweepStaleBoxes(ctx, db, kStaleBoxAfter); !st && !ctx.done()) {
      log::error(ctx, st.error(), "gc stale boxes");
    }
  }
}

}  // namespace kelvane::farmer::boxes
