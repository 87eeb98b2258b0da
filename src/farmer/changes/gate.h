// The green gate: a change merges only when the checks of the commit being merged are all
// green. A head's reading tells a head whose Checkfiles are still being read (unread) from one
// that earns no checks (green), and running checks (pending) from failed or missing ones
// (failed). The same reading is a change's HeadState.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "db/pool.h"

namespace kelvane::farmer::changes {

// "checks are not green": every refusal of the gate wraps it; of kind kRefusal.
extern const Error errNotGreen;

// The reading of one head.
struct HeadChecks {
  std::string State{};                 // core::kHeadUnread, kHeadGreen, kHeadPending, kHeadFailed
  std::vector<std::string> Failed{};   // full names of the checks whose verdict is fail, sorted
  std::vector<std::string> Pending{};  // full names of the checks still queued or running, sorted
  int64_t Expected = 0;                // the recorded expectation
  int64_t Found = 0;                   // how many checks the head has
  bool operator==(const HeadChecks&) const = default;
};

// Reads the head's expectation and, when it expects checks, the checks themselves.
Result<HeadChecks> readHeadChecks(const Context& ctx, db::Querier& db, std::string_view slug,
                                  std::string_view commit);

// Nothing when the commit's checks are green; otherwise a refusal wrapping errNotGreen that
// names the change and what is missing. A failure to read is returned as it is (it is not a
// refusal). commit is the commit that will be merged, read from the change's branch.
Status requireGreen(const Context& ctx, db::Querier& db, const core::Change& change,
                    std::string_view commit);

}  // namespace kelvane::farmer::changes
