// The API token in git's credential store: the same credential git sends to the farmer's git
// server, keyed on the farmer's scheme and host (never a path), so one token serves every repo.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "client/farmer_url.h"

namespace kelvane::client {

// The password git's credential helpers hold for the farmer, asked without ever prompting on
// the terminal. Errors: "git credential fill: <cause>", "git credential fill returned no
// password for <host>".
Result<std::string> password(const FarmerURL& base);

// Stores user and password for the farmer in git's credential helpers. Error: "git credential
// approve: <cause>".
Status approve(const FarmerURL& base, std::string_view user, std::string_view password);

}  // namespace kelvane::client
