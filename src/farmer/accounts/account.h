// Accounts: who the farmer knows. A person signs in; a service holds tokens and never does.
// Whether an account may do anything is its active flag. This header holds the record and the
// identity the merge writes into commits for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::farmer::accounts {

// The domain of GitHub's no-reply addresses, which stand in for an e-mail that an account (or
// the system itself) does not have.
inline constexpr std::string_view kNoReplyDomain = "users.noreply.github.com";

// local "@" the no-reply domain.
std::string noReplyAddress(std::string_view local);

// A name and e-mail as git writes them into a commit.
struct GitIdentity {
  std::string Name{};
  std::string Email{};

  // "Name <email>", the form of author lines and trailers.
  std::string text() const { return Name + " <" + Email + ">"; }
  bool operator==(const GitIdentity&) const = default;
};

// The system's own identity: kelvane with its no-reply address.
GitIdentity systemIdentity();

struct Account {
  int64_t ID = 0;
  std::string Email{};  // empty for services
  std::string Name{};   // display name; a service's label ("runner")
  bool Active = false;  // an operator let this person in
  bool Service = false;

  // Email, else Name, else "unknown": who this is in audit events, logs and to git's hooks.
  std::string actor() const;
  // An active person or a service may authenticate.
  bool authorized() const { return Active || Service; }
  // The author the merge writes for this account: its name (else its e-mail) with its e-mail,
  // or with a no-reply address made from the name (spaces as "-") when it has no e-mail; the
  // system's own identity when it has neither.
  GitIdentity gitIdentity() const;
};

// The same for an account that may be missing: the system's own identity when it is.
GitIdentity gitIdentity(const std::optional<Account>& a);

}  // namespace kelvane::farmer::accounts
