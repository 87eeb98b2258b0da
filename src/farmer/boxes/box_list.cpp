/*
 * Runs the fetch_boxes query and copies its rows, in the order they arrive, into BoxInfo values; a
 * single unreadable row fails the whole list.
 */
#include "farmer/boxes/box_list.h"

#include "farmer/queries.h"

namespace kelvane::farmer::boxes {

Result<std::vector<BoxInfo>> listBoxes(const Context& ctx, db::Querier& db) {
  auto rows = db.query(ctx, sql("fetch_boxes"), {});
  if (!rows) return fail("listing boxes", rows.error());
  std::vector<BoxInfo> out;
  out.reserve(rows->size());
  for (const db::Row& r : *rows) {
    BoxInfo b;
    if (auto st = r.scan(b.ID, b.Host); !st) return fail("listing boxes", st.error());
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace kelvane::farmer::boxes
