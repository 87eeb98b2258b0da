// The audit trail: every security-relevant event, written to the database and to the log. The
// trail is only ever written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "db/pool.h"
#include "farmer/wrappers.h"

namespace kelvane::farmer::accounts {

// One event.
struct Audit {
  std::string Actor{};
  std::string Action{};
  std::string Target{};
  std::optional<std::string> Repo{};  // with Num: the event concerns that change
  std::optional<int64_t> Num{};

  // The change ID when Repo and Num are both set; else Target when not empty; else "kelvane".
  std::string target() const;
};

// Inserts the event with where its request came from (origin: null outside a request, which
// stores empty texts), then logs it (at=audit actor action target) whatever happened: the log
// alone tells what happened when the insert failed. A failed insert does not stop the caller;
// it is logged as "audit: recording <action>: <cause>".
void record(const Context& ctx, db::Querier& db, const AuditContext* origin, const Audit& event);

}  // namespace kelvane::farmer::accounts
