/*
 * One pass is a query followed, when it returns a row, by a delete given the same staleAfter, and
 * the loop waits before its first pass too.
 */
#include "farmer/sweepers/stale_boxes.h"

#include "farmer/config.h"
#include "farmer/queries.h"
#include "log/log.h"

namespace kelvane::farmer::sweepers {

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
  while (!ctx.waitFor(period)) {
    // Once ctx has ended a failed pass is expected, so its error is not logged; the loop then ends
    // at its next wait.
    if (auto st = sweepStaleBoxes(ctx, db, kStaleBoxAfter); !st && !ctx.done()) {
      log::error(ctx, st.error(), "gc stale boxes");
    }
  }
}

}  // namespace kelvane::farmer::sweepers
