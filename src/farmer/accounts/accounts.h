// Accounts: the people and services the farmer knows. A person signs in; a service (the
// runner, say) only holds tokens, never signs in, and is authorized by being a service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace kelvane::farmer::accounts {

struct Account {
  int64_t ID = 0;
  std::string Email{};  // empty for a service
  std::string Name{};   // for a service, its label ("runner")
  bool Active = false;
  bool Service = false;

  // Email, else Name, else "unknown": who this is in audit events, logs and to git's hooks.
  std::string actor() const;
  // An active person or a service may authenticate.
  bool authorized() const { return Active || Service; }
};

// The service account of that name, made on first use; a profile-less account of that name
// becomes a service. Fails with "recording service account: <cause>".
Result<Account> findServiceAccount(const Context& ctx, db::Querier& db, std::string_view name);

}  // namespace kelvane::farmer::accounts
