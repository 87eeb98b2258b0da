/*
 * Deletes expired run output with one database statement per pass, repeating until the context
 * ends.
 */
#include "farmer/sweepers/old_outputs.h"

#include "farmer/queries.h"
#include "log/log.h"

namespace kelvane::farmer::sweepers {

Result<int64_t> deleteOldOutputs(const Context& ctx, db::Querier& db) {
  return db.exec(ctx, sql("delete_old_outputs"));
}

void sweepOutputs(const Context& ctx, db::Querier& db, std::chrono::nanoseconds period) {
  while (!ctx.done()) {
    // A delete cut short because the context ended is a normal stop, so it is not logged.
    if (auto n = deleteOldOutputs(ctx, db); !n && !ctx.done()) {
      log::error(ctx, n.error(), "sweepOutputs");
    }
    if (ctx.waitFor(period)) return;
  }
}

}  // namespace kelvane::farmer::sweepers
