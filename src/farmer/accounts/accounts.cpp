/*
 * Reads and changes account records through a Querier, using SQL texts looked up by name, and
 * derives display and git identities from them. Single-account queries pass through firstAccount,
 * which keeps a failed read apart from an absent row; each caller then decides whether absence is
 * a normal answer or an error. Deactivation also consults lastOperator to explain an update that
 * changed nothing.
 */
#include "farmer/accounts/accounts.h"

#include "farmer/input_limits.h"
#include "farmer/queries.h"

namespace kelvane::farmer::accounts {

const Error errLastOperator(
    "that is the last active operator, and deactivating it would leave nobody who can activate "
    "anybody");

std::string Account::actor() const {
  if (!Email.empty()) return Email;
  if (!Name.empty()) return Name;
  return "unknown";
}

// A missing account gives an empty string here, whereas actorOf gives "unknown"; gitIdentity
// depends on the empty string.
std::string display(const std::optional<Account>& a) { return a ? a->Display() : ""; }

std::string actorOf(const std::optional<Account>& a) { return a ? a->actor() : "unknown"; }

// A missing account is refused just like an inactive person.
bool authorized(const std::optional<Account>& a) { return a && a->authorized(); }

std::string noReplyAddress(std::string_view local) {
  return std::string(local) + "@" + std::string(kNoReplyDomain);
}

GitIdentity systemIdentity() { return {"kelvane", noReplyAddress("kelvane")}; }

GitIdentity gitIdentity(const std::optional<Account>& a) {
  std::string name = display(a);
  // This also catches a missing account, so the uses of a-> below are reached only when there is
  // one.
  if (name.empty()) return systemIdentity();
  if (!a->Email.empty()) return {name, a->Email};
  // Works on a copy so that the commit keeps the name as written: "build bot" is paired with the
  // local part "build-bot".
  std::string local = name;
  for (char& c : local) {
    if (c == ' ') c = '-';
  }
  return {name, noReplyAddress(local)};
}

// Columns are read by position: id, email, name, active, service. Swapping email with name, or
// active with service, in a query would still pass the type checks, so keep this order in step
// with the SQL and with firstAccount. A NULL in any of the five is an error.
Status scanAccount(const db::Row& row, Account& a) {
  return row.scan(a.ID, a.Email, a.Name, a.Active, a.Service);
}

namespace {

// The first row as an account, or none.
Result<std::optional<Account>> firstAccount(const db::Rows& rows) {
  // The outer Result carries query or column errors and the inner optional an empty result. The
  // column count is checked even when there are no rows, so a mismatched statement fails either
  // way.
  Account a;
  auto found = rows.scanFirst(a.ID, a.Email, a.Name, a.Active, a.Service);
  if (!found) return fail(found.error());
  if (!*found) return std::nullopt;
  return a;
}

}  // namespace

Result<std::optional<Account>> findAccount(const Context& ctx, db::Querier& db, int64_t id) {
  auto rows = db.query(ctx, sql("fetch_account"), {id});
  if (!rows) return fail(rows.error());
  return firstAccount(*rows);
}

Result<std::optional<Account>> findAccountByEmail(const Context& ctx, db::Querier& db,
                                                  std::string_view email) {
  // Services have an empty Email, so an empty address identifies nobody and is answered without a
  // query.
  if (email.empty()) return std::nullopt;
  auto rows = db.query(ctx, sql("fetch_account_by_email"), {std::string(email)});
  if (!rows) return fail(rows.error());
  return firstAccount(*rows);
}

Result<Account> upsertAccount(const Context& ctx, db::Querier& db, std::string_view externalID,
                              std::string_view email, std::string_view name) {
  auto rows = db.query(ctx, sql("upsert_account"),
                       {std::string(externalID), std::string(email), std::string(name)});
  if (!rows) return fail("recording account", rows.error());
  auto a = firstAccount(*rows);
  if (!a) return fail("recording account", a.error());
  // The statement has to return the account whether it was new or already there; an empty result
  // counts as a failure, not as "none".
  if (!*a) return fail("recording account: no row came back");
  return **a;
}

// An empty name is refused first, as the loop would find nothing wrong with it. Then "ci-runner_2"
// passes the loop, while "ci runner" stops at the blank. Explicit ranges keep the test to ASCII
// whatever the locale.
Status checkServiceName(std::string_view name) {
  if (name.empty()) return fail("a service needs a name");
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) {
      return fail(
          "a service name may hold only letters, digits, '-' and '_' (no '@', no blanks), so "
          "that it never reads as a person");
    }
  }
  return checkChars("service name", name, kNameChars);
}

// Runs an upsert statement, so unlike findAccount it has no "none" outcome: no row is an error.
// The name is checked before anything reaches the database.
Result<Account> findServiceAccount(const Context& ctx, db::Querier& db, std::string_view name) {
  if (auto st = checkServiceName(name); !st) return fail(st.error());
  auto rows = db.query(ctx, sql("upsert_service_account"), {std::string(name)});
  if (!rows) return fail("recording service account", rows.error());
  auto a = firstAccount(*rows);
  if (!a) return fail("recording service account", a.error());
  if (!*a) return fail("recording service account: no row came back");
  return **a;
}

Result<std::vector<Account>> listAccounts(const Context& ctx, db::Querier& db) {
  auto rows = db.query(ctx, sql("fetch_accounts"));
  if (!rows) return fail("listing accounts", rows.error());
  std::vector<Account> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    Account a;
    // One unreadable row fails the whole listing; no partial list is returned.
    if (auto st = scanAccount(row, a); !st) return fail("listing accounts", st.error());
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::optional<Account>> setAccountActive(const Context& ctx, db::Querier& db, int64_t id,
                                                bool active) {
  auto rows = db.query(ctx, sql("update_account_active"), {id, active});
  if (!rows) return fail("setting account active", rows.error());
  auto changed = firstAccount(*rows);
  if (!changed) return fail("setting account active", changed.error());
  // A returned row is the changed account. Without one, activation simply reports none, but
  // deactivation goes on to find out why.
  if (*changed || active) return *changed;
  auto last = lastOperator(ctx, db, id);
  if (!last) return fail(last.error());
  // Tells a refusal to remove the last operator apart from an update that matched nothing, which
  // gives none below.
  if (*last) return fail(errLastOperator);
  return std::nullopt;
}

Result<bool> lastOperator(const Context& ctx, db::Querier& db, int64_t id) {
  auto rows = db.query(ctx, sql("check_last_operator"), {id});
  if (!rows) return fail("counting operators", rows.error());
  bool last = false;
  auto found = rows->scanFirst(last);
  if (!found) return fail("counting operators", found.error());
  // No row counts as "not the last".
  return *found && last;
}

Result<int64_t> countActiveOperators(const Context& ctx, db::Querier& db) {
  auto rows = db.query(ctx, sql("count_active_operators"));
  if (!rows) return fail("counting operators", rows.error());
  // scanFirst leaves n untouched when there is no row, so the count is then 0.
  int64_t n = 0;
  auto found = rows->scanFirst(n);
  if (!found) return fail("counting operators", found.error());
  return n;
}

}  // namespace kelvane::farmer::accounts
