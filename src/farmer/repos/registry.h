// The registry: the farmer's in-memory copy of the repo table, read by every request and
// background task without a database round trip, and the set of repos a push created and the
// pusher has not yet been told about.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"
#include "farmer/repos/repo_config.h"

namespace kelvane::farmer::repos {

class Registry {
 public:
  Registry();

  // Reads every repo row (fetch_repos) into new entries and swaps in the new map whole.
  Status reloadRepos(const Context& ctx, db::Querier& db);
  // Replaces the map with these entries (what a reload does after reading them).
  void replace(std::vector<RepoConfig> repos);

  // The entry of slug, or null.
  RepoPtr repoBySlug(std::string_view slug) const;
  // Every entry, sorted by slug (byte order).
  std::vector<RepoPtr> allRepos() const;

  // Marks slug as created by a push and not yet announced.
  void addNewRepo(std::string slug);
  // Whether slug was created by a push and not yet announced; forgets it.
  bool consumeNewRepo(std::string_view slug);

 private:
  using Map = std::map<std::string, RepoPtr, std::less<>>;

  mutable std::shared_mutex mu_;  // guards map_ (the pointer; the map itself never changes)
  std::shared_ptr<const Map> map_;

  std::mutex newMu_;  // guards newRepos_
  std::set<std::string, std::less<>> newRepos_;
};

}  // namespace kelvane::farmer::repos
