/*
 * Holds a request in a loop of three steps: headSettled checks the change, the wake channel blocks
 * until a wake or the deadline, and the change is read afresh. headSettled writes the state it
 * read into the caller's copy, so the change that waitForHead returns carries the verdict the
 * decision rested on. The deadline is fixed once before the loop, so wakes do not extend it.
 */
#include "farmer/api/head_wait.h"

#include <fmt/core.h>

#include "farmer/changes/gate.h"

namespace kelvane::farmer::api {

Result<bool> headSettled(const Context& ctx, db::Querier& db, core::Change& change,
                         std::string_view sha) {
  if (change.Status != core::kChangeInProgress) return true;
  if (change.Head.empty()) return false;
  // A sha that is not the recorded head counts as unsettled, so the wait goes on until a re-read
  // shows that head or time runs out.
  if (!sha.empty() && sha != change.Head) return false;
  auto checks = changes::readHeadChecks(ctx, db, change.Repo, change.Head);
  if (!checks) return fail(checks.error());
  change.HeadState = checks->State;
  return checks->State == core::kHeadFailed || checks->State == core::kHeadGreen;
}

Result<core::Change> waitForHead(const Context& ctx, const HeadWait& w, core::Change change,
                                 std::string_view sha) {
  // Subscribed before the first look, so a change between that look and the wait still wakes.
  live::WakeSubscription sub(w.wakes);
  const auto until = Clock::now() + w.limit;
  for (;;) {
    auto settled = headSettled(ctx, w.db, change, sha);
    if (!settled) return fail(settled.error());
    if (*settled) return change;
    switch (sub.channel().wait(ctx, until)) {
      case live::WakeChannel::Wait::kDone: {
        Status why = ctx.err();
        return fail(why ? Error("context canceled") : why.error());
      }
      case live::WakeChannel::Wait::kTimedOut:
        return change;
      case live::WakeChannel::Wait::kWoken:
        break;
    }
    auto fresh = w.changes.findChange(ctx, change.Repo, change.Num);
    if (!fresh) return fail(fresh.error());
    if (!*fresh) return fail(fmt::format("no change {}", change.ID));
    change = std::move(**fresh);
  }
}

}  // namespace kelvane::farmer::api
