// The notification loop: a database connection of its own that listens for the assignment
// trigger's and the writers' notifications, keeps the box mirror current (which answers the
// boxes' long polls) and wakes every page subscriber.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"
#include "farmer/boxes/box_states.h"
#include "farmer/live/wake.h"

namespace kelvane::farmer::boxes {

class NotificationLoop {
 public:
  // dbURL is the listener's own connection; db reads the assignments; retry is the wait
  // after a failed session.
  NotificationLoop(std::string dbURL, db::Querier& db, BoxStates& states,
                   live::WakeSubscribers& pages, std::chrono::nanoseconds retry);

  // Reads every assignment into a new mirror (the old one stays on failure), then wakes the
  // long polls and every page.
  Status loadAllBoxState(const Context& ctx);

  // One listening session: connects, listens on state_wakeup, report and change_wakeup, loads
  // the mirror, then handles notifications until something fails or ctx ends. Returns why it
  // ended.
  Status listenLoop(const Context& ctx);

  // Forever, until ctx ends: listenLoop, log its error, wait the retry delay, again.
  // It only listens, despite its name: it sends no notification.
  void notify(const Context& ctx);

 private:
  std::string dbURL_;
  db::Querier& db_;
  BoxStates& states_;
  live::WakeSubscribers& pages_;
  std::chrono::nanoseconds retry_;
};

}  // namespace kelvane::farmer::boxes
