/*
 * Reads and changes the registered services through named queries. The functions do not call one
 * another: addService does not check the name with isServiceName, and removeService does not ask
 * serviceDeployed, so a caller that needs those checks makes them first.
 */
#include "farmer/deploys/services.h"

#include <optional>

#include "farmer/queries.h"

namespace kelvane::farmer::deploys {

bool isServiceName(std::string_view name) { return core::isSlugText(name); }

Result<std::vector<core::Service>> listServices(const Context& ctx, db::Querier& db,
                                                std::string_view repo) {
  auto rows = db.query(ctx, sql("fetch_services"), {repo});
  if (!rows) return fail("listing services", rows.error());
  std::vector<core::Service> out;
  out.reserve(rows->size());
  for (const db::Row& r : *rows) {
    core::Service s;
    // Optional because a service that never shipped has no deploy number or time in its row.
    std::optional<int64_t> id;
    std::optional<TimePoint> at;
    core::Deploy d;
    if (auto st =
            r.scan(s.Repo, s.Name, id, d.SHA, d.Deployer, d.SourceRef, at, d.DeployerIsService);
        !st) {
      return fail("listing services", st.error());
    }
    // The number alone decides whether there is a deploy. Without it d is dropped and Live stays
    // unset, which changeIsLive takes as nothing running.
    if (id) {
      d.ID = *id;
      d.Repo = s.Repo;
      d.Service = s.Name;
      d.DeployedAt = at.value_or(TimePoint{});
      s.Live = std::move(d);
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<bool> serviceExists(const Context& ctx, db::Querier& db, std::string_view repo,
                           std::string_view name) {
  auto rows = db.query(ctx, sql("check_service_exists"), {repo, name});
  if (!rows) return fail("checking service", rows.error());
  bool exists = false;
  // Only a failed scan is an error; if no row comes back, exists keeps its false.
  if (auto st = rows->scanFirst(exists); !st) return fail("checking service", st.error());
  return exists;
}

Status addService(const Context& ctx, db::Querier& db, std::string_view repo,
                  std::string_view name) {
  // The result is checked for failure only, so the caller does not learn whether the service was
  // new.
  auto r = db.query(ctx, sql("insert_service"), {repo, name});
  if (!r) return fail("inserting service", r.error());
  return ok();
}

Result<bool> serviceDeployed(const Context& ctx, db::Querier& db, std::string_view repo,
                             std::string_view name) {
  auto rows = db.query(ctx, sql("check_service_deployed"), {repo, name});
  if (!rows) return fail("checking service deploys", rows.error());
  bool deployed = false;
  if (auto st = rows->scanFirst(deployed); !st) {
    return fail("checking service deploys", st.error());
  }
  return deployed;
}

// Success means the statement ran; a name that matched no service is not reported.
Status removeService(const Context& ctx, db::Querier& db, std::string_view repo,
                     std::string_view name) {
  auto r = db.query(ctx, sql("delete_service"), {repo, name});
  if (!r) return fail("deleting service", r.error());
  return ok();
}

}  // namespace kelvane::farmer::deploys
