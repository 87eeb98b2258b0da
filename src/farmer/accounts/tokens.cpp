/*
 * Issues, checks, lists and revokes access tokens. Only the hash of a token goes to the database,
 * so its text exists for the caller once, when createToken returns it, and a check hashes what it
 * was given to find the row. Scopes are stored by name and read back through parseScope; a stored
 * name it does not know is an error, not a default. Results keep a database failure apart from an
 * empty optional, which means that nothing matched.
 */
#include "farmer/accounts/tokens.h"

#include <fmt/core.h>

#include "base/digest.h"
#include "base/randid.h"
#include "base/text.h"
#include "farmer/queries.h"

namespace kelvane::farmer::accounts {

Result<std::string> newHex(size_t n) { return randomHex(n); }

std::string hashToken(std::string_view text) { return sha256Hex(text); }

std::string_view scopeName(TokenScope scope) {
  switch (scope) {
    case TokenScope::git:
      return "git";
    case TokenScope::deploy:
      return "deploy";
    case TokenScope::all:
      break;
  }
  return "all";
}

std::optional<TokenScope> parseScope(std::string_view name) {
  // Compares with the names scopeName writes, so storing and reading cannot drift apart. The match
  // is exact: "Git" or an empty name gives none. A new scope has to be added to this list too.
  for (TokenScope s : {TokenScope::git, TokenScope::deploy, TokenScope::all}) {
    if (name == scopeName(s)) return s;
  }
  return std::nullopt;
}

// No value means the use is allowed; otherwise the text is the reason to show. A git scope passes
// for gitFetch and is refused for deploys, while all passes for every use.
std::optional<std::string_view> scopeRefusal(TokenScope scope, TokenUse use) {
  switch (scope) {
    case TokenScope::git:
      if (use == TokenUse::gitFetch) return std::nullopt;
      return "this token may only clone and fetch";
    case TokenScope::deploy:
      if (use == TokenUse::deploys) return std::nullopt;
      return "this token may only report and read deploys";
    case TokenScope::all:
      break;
  }
  return std::nullopt;
}

Result<std::string> createToken(const Context& ctx, db::Querier& db, int64_t accountID,
                                TokenScope scope) {
  // 24 random bytes, which make 48 hex characters.
  auto text = newHex(24);
  if (!text) return fail(text.error());
  if (auto ins = db.query(ctx, sql("insert_token"),
                          {accountID, hashToken(*text), std::string(scopeName(scope))});
      !ins) {
    return fail("insert token", ins.error());
  }
  return *text;
}

Result<std::optional<TokenHolder>> checkToken(const Context& ctx, db::Querier& db,
                                              std::string_view text, TokenChannel channel) {
  if (text.empty()) return std::nullopt;
  auto rows = db.query(
      ctx, sql(channel == TokenChannel::api ? "update_token_used_by_api" : "update_token_used"),
      {hashToken(text)});
  if (!rows) return fail("checking token", rows.error());
  TokenHolder h;
  Account& a = h.account;
  std::string scope;
  auto found = rows->scanFirst(a.ID, a.Email, a.Name, a.Active, a.Service, scope);
  if (!found) return fail("checking token", found.error());
  // An unknown token and one whose account is not authorized give the same empty answer, so
  // callers cannot tell them apart.
  if (!*found || !a.authorized()) return std::nullopt;
  auto parsed = parseScope(scope);
  if (!parsed) return fail(fmt::format("checking token: unknown scope {}", quote(scope)));
  h.scope = *parsed;
  return h;
}

Result<std::optional<Account>> validateToken(const Context& ctx, db::Querier& db,
                                             std::string_view text, TokenChannel channel) {
  // Drops the scope, so a caller that has to limit what a token may do must use checkToken and
  // scopeRefusal instead.
  auto h = checkToken(ctx, db, text, channel);
  if (!h) return fail(h.error());
  if (!*h) return std::nullopt;
  return (*h)->account;
}

Result<std::vector<TokenView>> listTokens(const Context& ctx, db::Querier& db) {
  auto rows = db.query(ctx, sql("fetch_tokens"));
  if (!rows) return fail("listing tokens", rows.error());
  std::vector<TokenView> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    TokenView t;
    std::string email, name, scope;
    if (auto st = row.scan(t.ID, email, name, t.CreatedAt, t.LastUsedAt, t.RevokedAt, t.AccountID,
                           t.LastAPIAt, scope);
        !st) {
      // One unreadable row, or one unknown scope, fails the whole listing; no partial list is
      // returned.
      return fail("listing tokens", st.error());
    }
    auto parsed = parseScope(scope);
    if (!parsed) return fail(fmt::format("listing tokens: unknown scope {}", quote(scope)));
    t.Scope = *parsed;
    t.Holder = name.empty() ? email : name;
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::optional<Account>> revokeToken(const Context& ctx, db::Querier& db, int64_t id) {
  auto rows = db.query(ctx, sql("update_token_revoked"), {id});
  if (!rows) return fail("revoking token", rows.error());
  Account a;
  // Only these three fields are filled, enough for the audit actor. Do not read Active or Service
  // from this account, which keep their defaults.
  auto found = rows->scanFirst(a.ID, a.Email, a.Name);
  if (!found) return fail("revoking token", found.error());
  if (!*found) return std::nullopt;
  return a;
}

}  // namespace kelvane::farmer::accounts
