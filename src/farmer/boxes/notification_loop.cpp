/*
 * Turns database notifications into a fresh box mirror and page wake-ups. notify drives listenLoop
 * over and over; each session opens a new listener, fills the mirror through loadAllBoxState and
 * then blocks on wait. The channel name alone decides what a notification does: a full reload from
 * the database, or just a page wake.
 */
#include "farmer/boxes/notification_loop.h"

#include "db/listener.h"
#include "farmer/queries.h"
#include "log/log.h"

namespace kelvane::farmer::boxes {

NotificationLoop::NotificationLoop(std::string dbURL, db::Querier& db, BoxStates& states,
                                   live::WakeSubscribers& pages, std::chrono::nanoseconds retry)
    : dbURL_(std::move(dbURL)), db_(db), states_(states), pages_(pages), retry_(retry) {}

Status NotificationLoop::loadAllBoxState(const Context& ctx) {
  auto rows = db_.query(ctx, sql("fetch_assignments"));
  if (!rows) return fail("querying box state", rows.error());
  BoxStateMap states;
  for (const auto& r : *rows) {
    core::BoxState s;
    core::Job& j = s.Job;
    if (auto st = r.scan(s.ID, j.Repo, j.SHA, j.Dir, j.Name); !st) {
      return fail("scanning box state", st.error());
    }
    // The key needs its own copy, because s is moved into the map whole, ID included.
    std::string box = s.ID;
    states[std::move(box)] = std::move(s);
  }
  states_.replace(std::move(states));
  pages_.wakeStateSubscribers();
  return ok();
}

Status NotificationLoop::listenLoop(const Context& ctx) {
  auto l = db::Listener::open(ctx, dbURL_);
  if (!l) return fail("listener connect", l.error());
  // Subscribing comes before the first load, so a change committed while the rows are being read
  // still has a notification waiting; loading first would leave a gap.
  for (std::string_view ch : {"state_wakeup", "report", "change_wakeup"}) {
    if (auto st = (*l)->listen(ctx, ch); !st) {
      return fail(fmt::format("listen {}", ch), st.error());
    }
  }
  if (auto st = loadAllBoxState(ctx); !st) return fail("boot loadAllBoxState", st.error());
  for (;;) {
    auto n = (*l)->wait(ctx);
    if (!n) return fail("wait notification", n.error());
    if (n->channel == "state_wakeup") {
      // A failed reload does not end the session: the older mirror stays until a later load
      // succeeds.
      if (auto st = loadAllBoxState(ctx); !st) log::error(ctx, st.error(), "loadAllBoxState");
    } else if (n->channel == "report" || n->channel == "change_wakeup") {
      pages_.wakeStateSubscribers();
    }
  }
}

void NotificationLoop::notify(const Context& ctx) {
  while (!ctx.done()) {
    Status st = listenLoop(ctx);
    if (ctx.done()) return;
    log::error(ctx, st.error(), "listener");
    if (ctx.waitFor(retry_)) return;
  }
}

}  // namespace kelvane::farmer::boxes
