#include "farmer/accounts/accounts.h"

#include "farmer/queries.h"

namespace kelvane::farmer::accounts {

std::string Account::actor() const {
  if (!Email.empty()) return Email;
  if (!Name.empty()) return Name;
  return "unknown";
}

Result<Account> findServiceAccount(const Context& ctx, db::Querier& db, std::string_view name) {
  auto rows = db.query(ctx, sql("upsert_service_account"), {std::string(name)});
  if (!rows) return fail("recording service account", rows.error());
  Account a;
  auto found = rows->scanFirst(a.ID, a.Email, a.Name, a.Active, a.Service);
  if (!found) return fail("recording service account", found.error());
  // The statement returns its row whether it inserted or updated.
  if (!*found) return fail("recording service account: no row returned");
  return a;
}

}  // namespace kelvane::farmer::accounts
