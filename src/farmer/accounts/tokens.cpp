#include "farmer/accounts/tokens.h"

#include "base/digest.h"
#include "farmer/queries.h"
#include "log/log.h"

namespace kelvane::farmer::accounts {

std::string Account::actor() const {
  if (!Email.empty()) return Email;
  if (!Name.empty()) return Name;
  return "unknown";
}

std::string hashToken(std::string_view text) { return sha256Hex(text); }

std::optional<Account> validateToken(const Context& ctx, db::Querier& db, std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto rows = db.query(ctx, sql("update_token_used"), {hashToken(text)});
  if (!rows) {
    log::error(ctx, rows.error(), "validateToken");
    return std::nullopt;
  }
  Account a;
  auto found = rows->scanFirst(a.ID, a.Email, a.Name, a.Active, a.Service);
  if (!found) {
    log::error(ctx, found.error(), "validateToken");
    return std::nullopt;
  }
  if (!*found || !a.authorized()) return std::nullopt;
  return a;
}

}  // namespace kelvane::farmer::accounts
