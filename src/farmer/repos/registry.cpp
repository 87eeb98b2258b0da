/*
 * Holds the loaded repos in a map that is never changed once published: a reload builds a new one
 * and swaps the pointer. Readers see the old set or the new, never a mix, and entries they hold
 * outlive the swap. Slugs awaiting announcement have their own lock and survive reloads.
 */
#include "farmer/repos/registry.h"

#include "farmer/queries.h"

namespace kelvane::farmer::repos {

// An empty map rather than null, so lookups before the first load simply find nothing.
Registry::Registry() : map_(std::make_shared<const Map>()) {}

Status Registry::reloadRepos(const Context& ctx, db::Querier& db) {
  auto rows = db.query(ctx, sql("fetch_repos"));
  if (!rows) return fail("loading repos", rows.error());
  std::vector<RepoConfig> repos;
  repos.reserve(rows->size());
  for (const db::Row& r : *rows) {
    RepoConfig c;
    // The fields follow the column order of fetch_repos. One row that fails to scan ends the
    // reload before replace, leaving the old map in use.
    if (auto st = r.scan(c.Slug, c.Owner, c.Name, c.DefaultBranch, c.Origin, c.Backup); !st) {
      return fail("scanning repos", st.error());
    }
    repos.push_back(std::move(c));
  }
  replace(std::move(repos));
  return {};
}

void Registry::replace(std::vector<RepoConfig> repos) {
  auto next = std::make_shared<Map>();
  for (RepoConfig& r : repos) {
    // Copied out first, since r is moved from on the next line.
    std::string slug = r.Slug;
    (*next)[std::move(slug)] = std::make_shared<const RepoConfig>(std::move(r));
  }
  std::shared_ptr<const Map> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(map_, std::move(next));
  }
  // The old map, if nobody else holds it, is freed here, outside the lock.
}

RepoPtr Registry::repoBySlug(std::string_view slug) const {
  std::shared_lock lock(mu_);
  auto it = map_->find(slug);
  return it == map_->end() ? nullptr : it->second;
}

std::vector<RepoPtr> Registry::allRepos() const {
  std::shared_ptr<const Map> m;
  {
    // Held just long enough to copy the pointer; the list is built without blocking a reload.
    std::shared_lock lock(mu_);
    m = map_;
  }
  std::vector<RepoPtr> out;
  out.reserve(m->size());
  for (const auto& [slug, repo] : *m) out.push_back(repo);
  return out;
}

void Registry::addNewRepo(std::string slug) {
  std::lock_guard lock(newMu_);
  newRepos_.insert(std::move(slug));
}

bool Registry::consumeNewRepo(std::string_view slug) {
  // Find and erase share one lock, so of two simultaneous callers only one gets true.
  std::lock_guard lock(newMu_);
  auto it = newRepos_.find(slug);
  if (it == newRepos_.end()) return false;
  newRepos_.erase(it);
  return true;
}

}  // namespace kelvane::farmer::repos
