// Where the farmer is and which repo is meant, from the clone's origin remote, KELVANE_URL and
// git's configuration (kelvane.url). The client keeps no configuration file of its own.
#pragma once

#include <string_view>

#include "base/error.h"
#include "client/farmer_url.h"

namespace kelvane::client {

// The farmer behind the origin remote of the clone at dir ("" for the current directory).
// Errors: "no origin remote here", "origin: <parse error>", "origin <quoted> is not a farmer url".
Result<Located> origin(std::string_view dir);

// The farmer to talk to and the repo of the current clone (possibly empty): KELVANE_URL when
// set, else the origin's farmer, else kelvane.url. When a farmer is known from KELVANE_URL or
// kelvane.url, an origin on another host is not taken as the farmer's: a clone of some other
// server can never redirect requests (and the token) there, and gives no repo.
Result<Located> discover();

// The default farmer from kelvane.url (any scope).
Result<FarmerURL> saved();

// Makes base the default farmer in the global git configuration.
Status save(const FarmerURL& base);

}  // namespace kelvane::client
