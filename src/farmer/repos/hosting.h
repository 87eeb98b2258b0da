// Git hosting as the farmer holds it: the registry, the bare repositories and their seeding,
// registration and removal. Push to create and /git-auth are in git_auth.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "db/pool.h"
#include "farmer/repos/bare_repo.h"
#include "farmer/repos/registry.h"
#include "farmer/repos/repo_config.h"
#include "git/git.h"

namespace kelvane::farmer::repos {

class Hosting {
 public:
  Hosting(db::Pool& db, BareRepoOptions opts);
  // Cancels the background seeders and waits for them.
  ~Hosting();
  Hosting(const Hosting&) = delete;
  Hosting& operator=(const Hosting&) = delete;

  Registry& registry() { return registry_; }
  BareRepos& bare() { return bare_; }
  // The git runner over the git root, with base branches from the registry.
  const git::Git& git() const { return git_; }

  Status reloadRepos(const Context& ctx) { return registry_.reloadRepos(ctx, db_); }
  RepoPtr repoBySlug(std::string_view slug) const { return registry_.repoBySlug(slug); }
  std::vector<RepoPtr> allRepos() const { return registry_.allRepos(); }
  bool consumeNewRepo(std::string_view slug) { return registry_.consumeNewRepo(slug); }

  // Registers (or re-registers) a repo mirrored from GitHub, creates or refreshes its bare
  // repository and starts seeding it in the background. A refusal the person can fix is an
  // error of kind kRefusal.
  Result<RepoConfig> registerRepo(const Context& ctx, std::string_view owner, std::string_view name,
                                  std::string_view slug, std::string_view defaultBranch,
                                  std::string_view backup);

  // fetchSeed on a thread of its own, counted in the seeders group, with a context of its
  // own rather than the caller's.
  void seedInBackground(const RepoConfig& repo);
  // Waits until every background seeding started so far has finished.
  void waitSeeders() { seeders_.wait(); }

  // At start: every registered repo's bare repository created or refreshed, and the empty
  // ones seeded. Failures are logged per repo.
  void reconcileRepos(const Context& ctx);

  // Deletes every row naming the slug, the repo row last, in one transaction.
  Status purgeRepo(const Context& ctx, std::string_view slug);

 private:
  // The bare repository and the row of a registration: both, or (on failure) neither when
  // the repository is new.
  Status storeRepo(const Context& ctx, const RepoConfig& entry);

  db::Pool& db_;
  BareRepos bare_;
  Registry registry_;
  git::Git git_;
  // Background seeders run with this context, ended when the farmer's hosting goes.
  Context bgCtx_;
  Canceler bgCancel_;
  TaskGroup seeders_;  // last: joined before the rest goes
};

}  // namespace kelvane::farmer::repos
