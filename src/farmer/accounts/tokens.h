// Access tokens: the credential the command-line client and git present. A token is shown in
// clear once, when issued; the farmer keeps only its SHA-256 hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "db/pool.h"
#include "farmer/accounts/account.h"

namespace kelvane::farmer::accounts {

// The lower-case hex SHA-256 of the token text.
std::string hashToken(std::string_view text);

// The holder of a live token that may authenticate, or none. Records the use (last_used_at),
// also for a holder that may not. An empty token is refused without asking the database; a
// database failure refuses too (and is logged).
std::optional<Account> validateToken(const Context& ctx, db::Querier& db, std::string_view text);

}  // namespace kelvane::farmer::accounts
