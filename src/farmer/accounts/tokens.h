// Access tokens: the credential the command-line client and git present. A token is shown in
// clear once, when issued; the farmer keeps only its SHA-256 hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace kelvane::farmer::accounts {

// An account as the token check reads it.
struct Account {
  int64_t ID = 0;
  std::string Email{};
  std::string Name{};
  bool Active = false;
  bool Service = false;

  // Email, else Name, else "unknown": who this is in audit events, logs and to git's hooks.
  std::string actor() const;
  // An active person or a service may authenticate.
  bool authorized() const { return Active || Service; }
};

// The lower-case hex SHA-256 of the token text.
std::string hashToken(std::string_view text);

// The holder of a live token that may authenticate, or none. Records the use (last_used_at),
// also for a holder that may not. An empty token is refused without asking the database.
// When the database cannot answer the result is that error, never a refusal: a caller that
// answered it as a wrong credential would make git forget a good one.
Result<std::optional<Account>> validateToken(const Context& ctx, db::Querier& db,
                                             std::string_view text);

}  // namespace kelvane::farmer::accounts
