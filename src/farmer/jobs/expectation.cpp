/*
 * Stores and reads back one count of checks per repo and commit through the caller's Querier; a
 * commit without a row is an ordinary answer here, not an error.
 */
#include "farmer/jobs/expectation.h"

#include "farmer/queries.h"

namespace kelvane::farmer::jobs {

Status recordCheckExpectation(const Context& ctx, db::Querier& db, std::string_view repo,
                              std::string_view sha, int64_t count) {
  auto r = db.query(ctx, sql("upsert_check_expectation"), {repo, sha, count});
  if (!r) return fail("recording check expectation", r.error());
  return {};
}

Result<Expectation> checkExpectation(const Context& ctx, db::Querier& db, std::string_view repo,
                                     std::string_view sha) {
  auto rows = db.query(ctx, sql("fetch_check_expectation"), {repo, sha});
  if (!rows) return fail("reading check expectation", rows.error());
  Expectation e;
  auto found = rows->scanFirst(e.count);
  if (!found) return fail("reading check expectation", found.error());
  // scanFirst tells whether there was a row, so a stored 0 gives {0, true} while no row leaves {0,
  // false}.
  e.recorded = *found;
  return e;
}

}  // namespace kelvane::farmer::jobs
