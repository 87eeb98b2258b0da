// Accounts: who the farmer knows. A person signs in (login code or single sign-on); a service
// holds tokens and never signs in. Whether an account may do anything is its active flag,
// which operators set; the last active operator cannot be deactivated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace kelvane::farmer::accounts {

struct Account {
  int64_t ID = 0;
  std::string Email{};  // empty for services
  std::string Name{};   // display name; a service's label ("runner")
  bool Active = false;  // an operator let this person in
  bool Service = false;

  // Name, else Email: what API records show.
  std::string Display() const { return Name.empty() ? Email : Name; }
  // Display, marked "(service)" for a service: what pages show, so that a service is never
  // read as a person.
  std::string pageName() const { return Service ? Display() + " (service)" : Display(); }
  // Email, else Name, else "unknown": who this is in audit events, logs and to git's hooks.
  std::string actor() const;
  // An active person or a service may authenticate.
  bool authorized() const { return Active || Service; }
};

// The same for an account that may be missing: "" and "unknown" when it is.
std::string display(const std::optional<Account>& a);
std::string actorOf(const std::optional<Account>& a);
bool authorized(const std::optional<Account>& a);

// The domain of GitHub's no-reply addresses.
inline constexpr std::string_view kNoReplyDomain = "users.noreply.github.com";
// local "@" the no-reply domain.
std::string noReplyAddress(std::string_view local);

// A name and e-mail as git writes them into a commit.
struct GitIdentity {
  std::string Name;
  std::string Email;

  // "Name <email>", the form of author lines and trailers.
  std::string text() const { return Name + " <" + Email + ">"; }
  bool operator==(const GitIdentity&) const = default;
};
// The system's own identity: kelvane with its no-reply address.
GitIdentity systemIdentity();
// The author the merge writes for an account: its name (else e-mail) with its e-mail, or a
// no-reply address made from the name; the system's own identity (kelvane) for a missing
// account or one with neither.
GitIdentity gitIdentity(const std::optional<Account>& a);

// "that is the last active operator, and deactivating it would leave nobody who can activate
// anybody"; recognised with is().
extern const Error errLastOperator;

// The account with that id; none without error when there is no such row.
Result<std::optional<Account>> findAccount(const Context& ctx, db::Querier& db, int64_t id);
// The account holding the e-mail, compared without letter case; an empty e-mail matches none
// and asks nothing.
Result<std::optional<Account>> findAccountByEmail(const Context& ctx, db::Querier& db,
                                                  std::string_view email);
// Inserts a person (inactive), or for a known external id refreshes e-mail, name and the last
// sign-in. "recording account: <cause>".
Result<Account> upsertAccount(const Context& ctx, db::Querier& db, std::string_view externalID,
                              std::string_view email, std::string_view name);
// Whether name may name a service account: 1 to 100 ASCII letters, digits, '-' and '_'. No
// '@' and no blank, so that a service never reads as a person's e-mail or name. The refusal
// is a text for the operator.
Status checkServiceName(std::string_view name);

// The service account of that name, made on first use (a profile-less account of that name
// becomes a service). A name checkServiceName refuses is refused with its text, before the
// database is asked. "recording service account: <cause>".
Result<Account> findServiceAccount(const Context& ctx, db::Querier& db, std::string_view name);
// Inactive before active, people before services, then by display name. "listing accounts:
// <cause>".
Result<std::vector<Account>> listAccounts(const Context& ctx, db::Querier& db);
// Changes a person's active flag and gives the changed account; none when nothing changed (no
// such account, a service, or the flag already so). Deactivating the last active operator is
// errLastOperator. Other failures: "setting account active: <cause>".
Result<std::optional<Account>> setAccountActive(const Context& ctx, db::Querier& db, int64_t id,
                                                bool active);
// Whether the account is an active person and no other one is. "counting operators: <cause>".
Result<bool> lastOperator(const Context& ctx, db::Querier& db, int64_t id);
// Active person accounts. "counting operators: <cause>".
Result<int64_t> countActiveOperators(const Context& ctx, db::Querier& db);

// Reads a row of (id, email, name, active, service).
Status scanAccount(const db::Row& row, Account& a);

}  // namespace kelvane::farmer::accounts
