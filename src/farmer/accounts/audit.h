// The audit trail: every security-relevant event, written to the database and to the log.
// The trail is only ever written; the farmer reads it back only to tell whether an account has
// signed in before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "db/pool.h"
#include "farmer/wrappers.h"
#include "http/request.h"

namespace kelvane::farmer::accounts {

struct Audit {
  std::string actor{};
  std::string action{};
  std::string target{};
  std::optional<std::string> repo{};
  std::optional<int64_t> change{};

  // The change ID when repo and change are both set; else target when non-empty; else
  // "kelvane".
  std::string targetText() const;
};

// Inserts the event with where it came from (origin may be null: outside a request) and logs
// it (at=audit actor action target). A failed insert does not stop the caller: it is logged
// as "recording <action>: <cause>", and the log line alone still tells what happened.
void record(const Context& ctx, db::Querier& db, const AuditContext* origin, const Audit& event);
// The same for an event of a request, which carries its origin.
void record(const http::Request& req, db::Querier& db, const Audit& event);

}  // namespace kelvane::farmer::accounts
