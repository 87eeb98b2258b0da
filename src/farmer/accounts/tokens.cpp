#include "farmer/accounts/tokens.h"

#include "base/digest.h"
#include "farmer/queries.h"

namespace kelvane::farmer::accounts {

std::string Account::actor() const {
  if (!Email.empty()) return Email;
  if (!Name.empty()) return Name;
  return "unknown";
}

std::string hashToken(std::string_view text) { return sha256Hex(text); }

Result<std::optional<Account>> validateToken(const Context& ctx, db::Querier& db,
                                             std::string_view text) {
  if (text.empty()) return std::optional<Account>();
  auto rows = db.query(ctx, sql("update_token_used"), {hashToken(text)});
  if (!rows) return fail("checking token", rows.error());
  Account a;
  auto found = rows->scanFirst(a.ID, a.Email, a.Name, a.Active, a.Service);
  if (!found) return fail("checking token", found.error());
  if (!*found || !a.authorized()) return std::optional<Account>();
  return std::optional<Account>(std::move(a));
}

}  // namespace kelvane::farmer::accounts
