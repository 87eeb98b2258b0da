#include "farmer/accounts/tokens.h"

#include "base/digest.h"
#include "base/randid.h"
#include "farmer/queries.h"

namespace kelvane::farmer::accounts {

Result<std::string> newHex(size_t n) { return randomHex(n); }

std::string hashToken(std::string_view text) { return sha256Hex(text); }

Result<std::string> createToken(const Context& ctx, db::Querier& db, int64_t accountID) {
  auto text = newHex(24);
  if (!text) return fail(text.error());
  if (auto ins = db.query(ctx, sql("insert_token"), {accountID, hashToken(*text)}); !ins) {
    return fail("insert token", ins.error());
  }
  return *text;
}

Result<std::optional<Account>> validateToken(const Context& ctx, db::Querier& db,
                                             std::string_view text, TokenChannel channel) {
  if (text.empty()) return std::nullopt;
  auto rows = db.query(
      ctx, sql(channel == TokenChannel::api ? "update_token_used_by_api" : "update_token_used"),
      {hashToken(text)});
  if (!rows) return fail("checking token", rows.error());
  Account a;
  auto found = rows->scanFirst(a.ID, a.Email, a.Name, a.Active, a.Service);
  if (!found) return fail("checking token", found.error());
  if (!*found || !a.authorized()) return std::nullopt;
  return a;
}

Result<std::vector<TokenView>> listTokens(const Context& ctx, db::Querier& db) {
  auto rows = db.query(ctx, sql("fetch_tokens"));
  if (!rows) return fail("listing tokens", rows.error());
  std::vector<TokenView> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    TokenView t;
    std::string email, name;
    if (auto st = row.scan(t.ID, email, name, t.CreatedAt, t.LastUsedAt, t.RevokedAt, t.AccountID,
                           t.LastAPIAt);
        !st) {
      return fail("listing tokens", st.error());
    }
    t.Holder = name.empty() ? email : name;
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::optional<Account>> revokeToken(const Context& ctx, db::Querier& db, int64_t id) {
  auto rows = db.query(ctx, sql("update_token_revoked"), {id});
  if (!rows) return fail("revoking token", rows.error());
  Account a;
  auto found = rows->scanFirst(a.ID, a.Email, a.Name);
  if (!found) return fail("revoking token", found.error());
  if (!*found) return std::nullopt;
  return a;
}

}  // namespace kelvane::farmer::accounts
