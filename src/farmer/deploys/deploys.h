// Deploys: deploying tools report that a commit went out to a service; the farmer records it,
// tells what each deploy shipped (the changes merged between the service's previous deploy and
// this one) and on which services a change is live. Live is a matter of ancestry: a change is
// live where its squash commit is an ancestor of, or equal to, the commit the service runs,
// which also holds after a rollback.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "db/pool.h"
#include "git/git.h"
#include "git/history.h"

namespace kelvane::farmer::deploys {

// A service and whether a given change is live on it.
struct ServiceState {
  core::Service Service{};
  bool Live = false;
  bool operator==(const ServiceState&) const = default;
};

// One line of a list of shipped commits.
struct LandedRow {
  std::string Label{};
  std::string URL{};
  std::string Title{};
  std::string Body{};
  std::string SHA{};
  bool operator==(const LandedRow&) const = default;
};

// A merged change, looked up by its squash commit.
struct MergedChange {
  std::string ID{};
  std::string Title{};
  std::string Body{};
  bool operator==(const MergedChange&) const = default;
};

// Deploys of the repo and service ("" matches all), newest first, at most limit.
Result<std::vector<core::Deploy>> listDeploys(const Context& ctx, db::Querier& db,
                                              std::string_view repo, std::string_view service,
                                              int64_t limit);

// Records the deploy's repo, service, SHA, deployer and source reference; the number and time
// come from the database. The stored deploy, or "inserting deploy: <cause>".
Result<core::Deploy> insertDeploy(const Context& ctx, db::Querier& db, const core::Deploy& d);

// The deploy with that number, or none.
Result<std::optional<core::Deploy>> findDeploy(const Context& ctx, db::Querier& db, int64_t id);

// The deploy of the same repo and service with the next lower number, or none.
Result<std::optional<core::Deploy>> prevDeploy(const Context& ctx, db::Querier& db,
                                               const core::Deploy& d);

// The repo's merged changes whose squash commit is among shas, by squash commit.
Result<std::map<std::string, MergedChange>> changesByMergeSHA(const Context& ctx, db::Querier& db,
                                                              std::string_view repo,
                                                              const std::vector<std::string>& shas);

// The IDs of the changes the deploy shipped, newest first: the squash commits of merged
// changes among the commits after the previous deploy's (exclusive) up to this one's
// (inclusive). None for a service's first deploy.
Result<std::vector<std::string>> shippedChanges(const Context& ctx, db::Querier& db,
                                                const git::Git& git, const core::Deploy& d);

// Every service of the change's repo, each marked live when the change has a squash commit
// that is an ancestor of (or is) the commit the service's latest deploy runs.
Result<std::vector<ServiceState>> changeIsLive(const Context& ctx, db::Querier& db,
                                               const git::Git& git, const core::Change& change);

// One row per commit, in order: a squash commit of a merged change shows the change (ID,
// link, title, body and short hash); any other commit its short hash and subject.
std::vector<LandedRow> landedRows(const std::vector<git::CommitRef>& commits,
                                  const std::map<std::string, MergedChange>& merged);

}  // namespace kelvane::farmer::deploys
