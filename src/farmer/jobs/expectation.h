// Check expectations: for each head whose Checkfiles have all been read, how many checks they
// named. Written by the Checkfile reader once its last directory's jobs are queued, read by
// the green gate, so that a head nobody has read yet (no row) is never mistaken for a head
// that earns no checks (a row of 0).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace kelvane::farmer::jobs {

// Records (or overwrites) the number of checks the head's Checkfiles named. Fails with
// "recording check expectation: <cause>".
Status recordCheckExpectation(const Context& ctx, db::Querier& db, std::string_view repo,
                              std::string_view sha, int64_t count);

struct Expectation {
  int64_t count = 0;
  bool recorded = false;  // false: the head's Checkfiles have not been read (count is 0)
  bool operator==(const Expectation&) const = default;
};

// The recorded expectation of a head. Fails with "reading check expectation: <cause>".
Result<Expectation> checkExpectation(const Context& ctx, db::Querier& db, std::string_view repo,
                                     std::string_view sha);

}  // namespace kelvane::farmer::jobs
