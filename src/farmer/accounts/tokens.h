// Access tokens: the one credential the command-line client (as a bearer token) and git (as
// the password of basic authentication) present. A token is shown in clear once, when issued;
// the farmer keeps only its SHA-256 hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/pool.h"
#include "farmer/accounts/accounts.h"

namespace kelvane::farmer::accounts {

// n bytes of the secure random source as 2n lower-case hex characters.
Result<std::string> newHex(size_t n);

// The lower-case hex SHA-256 of the token text.
std::string hashToken(std::string_view text);

// What a token may be used for, chosen when it is issued: a runner needs only to clone and
// fetch, a deploying tool only to report and read deploys; only "all" does everything its
// holder may (the command-line client, and every token issued before scopes).
enum class TokenScope { git, deploy, all };

// "git", "deploy", "all".
std::string_view scopeName(TokenScope scope);
// The scope of that name, or none.
std::optional<TokenScope> parseScope(std::string_view name);

// What a request asks of a token.
enum class TokenUse {
  gitFetch,  // clone or fetch, through the front web server's authentication callback
  gitPush,   // any other git request
  deploys,   // /api/deploys: report or read deploys
  api,       // the rest of the JSON API
};

// None when the scope covers the use; otherwise the refusal, answered 403 ("this token may
// only clone and fetch", "this token may only report and read deploys").
std::optional<std::string_view> scopeRefusal(TokenScope scope, TokenUse use);

// A new token of the account (48 hex characters) with that scope, its hash stored. "insert
// token: <cause>".
Result<std::string> createToken(const Context& ctx, db::Querier& db, int64_t accountID,
                                TokenScope scope = TokenScope::all);

// Who presents a token: git (through the front web server's authentication callback) or the
// JSON API, whose use is also marked apart so that the settings page can tell that the
// command-line client has reached it.
enum class TokenChannel { git, api };

// A live token's holder and what the token may do.
struct TokenHolder {
  Account account;
  TokenScope scope = TokenScope::all;
};

// The holder of a live token that may authenticate, and its scope, or none. Records the use
// (last_used_at, also for a holder that may not; for the API, last_api_at of a holder that may), in
// one statement. An empty token is refused without asking the database. A database failure is an
// error, never a refusal: callers answer 5xx, so that a client keeps a credential that is good.
Result<std::optional<TokenHolder>> checkToken(const Context& ctx, db::Querier& db,
                                              std::string_view text, TokenChannel channel);
// checkToken's holder alone, whatever the token's scope.
Result<std::optional<Account>> validateToken(const Context& ctx, db::Querier& db,
                                             std::string_view text,
                                             TokenChannel channel = TokenChannel::git);

// One listed token.
struct TokenView {
  int64_t ID = 0;
  std::string Holder{};  // the holder's name, else e-mail
  TimePoint CreatedAt{};
  std::optional<TimePoint> LastUsedAt{};
  std::optional<TimePoint> RevokedAt{};
  int64_t AccountID = 0;
  std::optional<TimePoint> LastAPIAt{};
  TokenScope Scope = TokenScope::all;

  bool Revoked() const { return RevokedAt.has_value(); }
};

// Every token, live ones first, then newest first. "listing tokens: <cause>".
Result<std::vector<TokenView>> listTokens(const Context& ctx, db::Querier& db);

// Revokes a live token and gives its holder (id, e-mail and name); none when the token is
// unknown or revoked already. "revoking token: <cause>".
Result<std::optional<Account>> revokeToken(const Context& ctx, db::Querier& db, int64_t id);

}  // namespace kelvane::farmer::accounts
