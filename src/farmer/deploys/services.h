// Services: the deploy targets a repo is expected to have (web-prod, web-staging; the
// environment is part of the name). Listing them is what lets the dashboard show a service
// that never shipped, and a deploy may only name a registered one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "db/pool.h"

namespace kelvane::farmer::deploys {

// Non-empty, only A-Z, a-z, 0-9, '_' and '-'.
bool isServiceName(std::string_view name);

// The repo's services, or every repo's for "", by repo then name, each with its latest deploy
// as Live (absent for one that never shipped).
Result<std::vector<core::Service>> listServices(const Context& ctx, db::Querier& db,
                                                std::string_view repo);

Result<bool> serviceExists(const Context& ctx, db::Querier& db, std::string_view repo,
                           std::string_view name);

// Registers the service; one that exists is left alone. "inserting service: <cause>".
Status addService(const Context& ctx, db::Querier& db, std::string_view repo,
                  std::string_view name);

// Whether any deploy names the service.
Result<bool> serviceDeployed(const Context& ctx, db::Querier& db, std::string_view repo,
                             std::string_view name);

// "deleting service: <cause>".
Status removeService(const Context& ctx, db::Querier& db, std::string_view repo,
                     std::string_view name);

}  // namespace kelvane::farmer::deploys
