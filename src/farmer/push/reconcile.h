// Reconciling change heads with their branches: a push whose report the farmer never handled
// (the farmer or its database was down, the hook gave up waiting) leaves an open change whose
// branch has moved past its recorded head. A pass compares every open change's head with its
// branch's tip and hands each moved branch to the push intake as the hook's report would have:
// the head moves, the change is titled and its checks are queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"
#include "farmer/push/push_intake.h"
#include "farmer/repos/registry.h"
#include "git/git.h"

namespace kelvane::farmer::push {

// How soon a pass that failed is tried again (never later than the period): a database that
// comes back is noticed within it.
inline constexpr std::chrono::seconds kReconcileRetry{5};

class Reconciler {
 public:
  struct Deps {
    db::Querier& db;
    const repos::Registry& registry;
    const git::Git& git;
    PushIntake& intake;
  };
  // period: how long a pass that went well waits for the next.
  Reconciler(Deps deps, std::chrono::nanoseconds period) : d_(deps), period_(period) {}

  // One pass over the open changes of every registered repo. A change is handed on when its
  // branch exists and points elsewhere than its head, except a change without a head whose
  // branch has nothing beyond the base branch (created, never pushed). Returns how many
  // changes were handed on; fails when the changes cannot be listed or some change's branch
  // could not be read or its head moved (the others are still handled).
  Result<int> reconcileHeads(const Context& ctx);

  // Until ctx ends: a pass at once, then one every period, or kReconcileRetry after a failed
  // pass; wake() starts the next one early. Failures are logged.
  void reconcileLoop(const Context& ctx);

  // The next pass starts now (a push report failed, say).
  void wake();

 private:
  Deps d_;
  std::chrono::nanoseconds period_;
  std::mutex mu_;
  std::condition_variable cond_;
  bool woken_ = false;  // guarded by mu_
};

}  // namespace kelvane::farmer::push
