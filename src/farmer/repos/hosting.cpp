/*
 * Keeps a hosted repo's database row, its bare directory under the git root and its registry entry
 * in step. Registration validates the input, stores row and directory together, reloads the
 * registry and hands the resulting entry to a background seeder. Reconciliation walks the
 * registry, so that must be loaded first, and it seeds inline rather than through the seeders
 * group. Purging deletes rows and nothing else: the directory and the registry entry are left to
 * the caller.
 */
#include "farmer/repos/hosting.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "base/randid.h"
#include "base/text.h"
#include "core/records.h"
#include "farmer/input_limits.h"
#include "farmer/queries.h"
#include "farmer/refusal.h"
#include "log/log.h"

namespace kelvane::farmer::repos {

namespace fs = std::filesystem;

namespace {

// The purge sequence, in the order the references between the tables require.
constexpr auto kPurge = std::to_array<std::string_view>({
    "delete_repo_outputs",
    "delete_repo_results",
    "delete_repo_jobs",
    "delete_repo_runs",
    "delete_repo_changes",
    "delete_repo_check_expectations",
    "delete_repo_deploys",
    "delete_repo_services",
    "delete_repo",
});

}  // namespace

// The initializers depend on the member order in the class: git_ needs bare_ for its root, and its
// callback reads registry_. The callback holds this, so the object must stay where it was built.
// An unregistered slug gets an empty base branch.
Hosting::Hosting(db::Pool& db, BareRepoOptions opts)
    : db_(db),
      bare_(std::move(opts)),
      git_(bare_.gitRoot(),
           [this](std::string_view slug) {
             RepoPtr r = registry_.repoBySlug(slug);
             return r ? r->DefaultBranch : std::string();
           }),
      bgCtx_(Context::background()) {
  auto [ctx, cancel] = withCancel(Context::background());
  bgCtx_ = ctx;
  bgCancel_ = std::move(cancel);
}

Hosting::~Hosting() {
  // Cancelled before the wait, or destruction would last as long as the slowest fetch. The wait is
  // needed because the seeders use bare_ and bgCtx_ through this.
  bgCancel_.cancel();
  seeders_.wait();
}

Result<RepoConfig> Hosting::registerRepo(const Context& ctx, std::string_view ownerIn,
                                         std::string_view nameIn, std::string_view slugIn,
                                         std::string_view defaultBranch,
                                         std::string_view backupIn) {
  const std::string owner(trimSpace(ownerIn)), name(trimSpace(nameIn)), slug(trimSpace(slugIn));
  if (owner.empty() || name.empty() || slug.empty()) {
    return fail(refusalError("owner, name, and slug are required"));
  }
  // Checked in lowercase first so that each mistake gets its own message: "App" passes here as
  // "app" and is then refused for its capital.
  if (!core::isSlug(asciiLower(slug))) {
    return fail(refusalError("slug must be alphanumeric, '_', or '-'"));
  }
  if (slug != asciiLower(slug)) return fail(refusalError("slug must be lowercase"));
  const std::string branch(trimSpace(defaultBranch));
  // All four checks run while the list is built; the first failure in list order is the one
  // reported.
  for (const Status& st :
       {checkChars("owner", owner, kNameChars), checkChars("name", name, kNameChars),
        checkChars("slug", slug, kNameChars), checkChars("default branch", branch, kRefChars)}) {
    if (!st) return fail(refusalError(st.error().message()));
  }
  std::string backup(trimSpace(backupIn));
  if (backup.empty()) backup = kBackupR2;
  if (backup != kBackupR2 && backup != kBackupGithub) {
    return fail(refusalError("backup must be r2 or github"));
  }
  // Refused when the slug is registered to another mirror and its repository already has history.
  // With no history yet the slug may move to a new mirror, and the same owner and name may always
  // come back to change the branch or backup.
  if (RepoPtr old = repoBySlug(slug); old && (old->Owner != owner || old->Name != name) &&
                                      bare_.repoState(ctx, *old) == core::kRepoReady) {
    return fail(refusalError(fmt::format(
        "{} already holds {}/{}'s history; register the new mirror under a slug of its own", slug,
        old->Owner, old->Name)));
  }

  RepoConfig entry{slug,  owner, name, branch.empty() ? "main" : branch, std::string(kOriginForm),
                   backup};
  if (auto s = storeRepo(ctx, entry); !s) return fail(s.error());
  // Must come before the lookup below, which would otherwise find the old entry or none. If it
  // fails the row is already committed; registering again upserts the same row.
  if (auto s = reloadRepos(ctx); !s) return fail("reloading repos", s.error());
  // The row keeps the origin it had: a repo a push created is never seeded.
  if (RepoPtr now = repoBySlug(slug)) entry = *now;
  seedInBackground(entry);
  return entry;
}

Status Hosting::storeRepo(const Context& ctx, const RepoConfig& entry) {
  auto upsert = [&](db::Querier& q) -> Status {
    auto up = q.query(ctx, sql("upsert_repo"),
                      {entry.Owner, entry.Name, entry.Slug, entry.DefaultBranch, entry.Backup});
    if (!up) return fail("upserting repo", up.error());
    return ok();
  };
  const std::string dir = bare_.bareRepoDir(entry.Slug);
  std::error_code ec;
  // When the check itself fails (ec set), the directory is taken to exist, which leads to the
  // refresh and not to making a new repository.
  if (fs::exists(dir, ec) || ec) {
    // Re-registration refreshes the repository that is there, inside the row's transaction:
    // a refresh that fails writes no row.
    auto tx = db_.begin(ctx);
    if (!tx) return fail("upserting repo", tx.error());
    if (auto s = upsert(*tx); !s) return s;
    if (auto s = bare_.createBareRepo(ctx, entry); !s) return fail("creating bare repo", s.error());
    if (auto s = tx->commit(ctx); !s) return fail("upserting repo", s.error());
    return ok();
  }
  // A new repository is made under a name the front never serves (a dot first) and renamed
  // into place only while the row's transaction is open; the commit comes last. Whatever
  // fails, neither a directory without a row nor a row without a directory is left.
  auto suffix = randomHex(8);
  if (!suffix) return fail("creating bare repo", suffix.error());
  // The temporary directory sits in the git root beside its final place, so the rename stays
  // within one directory. The random suffix keeps two simultaneous registrations of a slug apart.
  const std::string tmp =
      (fs::path(bare_.gitRoot()) / fmt::format(".new-{}-{}.git", entry.Slug, *suffix)).string();
  auto cleanup = [&](const std::string& path) {
    std::error_code rmErr;
    fs::remove_all(path, rmErr);
    if (rmErr) log::error(ctx, Error(rmErr.message()), "removing ", path);
  };
  // The git work is done before the transaction opens, so no row is held locked while it runs.
  if (auto s = bare_.createBareRepoAt(ctx, entry, tmp); !s) {
    cleanup(tmp);
    return fail("creating bare repo", s.error());
  }
  auto tx = db_.begin(ctx);
  if (!tx) {
    cleanup(tmp);
    return fail("upserting repo", tx.error());
  }
  if (auto s = upsert(*tx); !s) {
    cleanup(tmp);
    return s;
  }
  // No replacing: a repository that appeared meanwhile (a push to create) stays as it is.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved before cleanup, whose own file calls may overwrite errno.
    int e = errno;
    cleanup(tmp);
    return fail(fmt::format("creating bare repo: moving it into {}", dir),
                Error(std::error_code(e, std::generic_category()).message()));
  }
  if (auto s = tx->commit(ctx); !s) {
    // The rename has already happened, so the repository to remove is at dir and no longer at tmp.
    cleanup(dir);
    return fail("upserting repo", s.error());
  }
  return ok();
}

void Hosting::seedInBackground(const RepoConfig& repo) {
  // Cleared at once, so an earlier failure is not shown while the new attempt runs.
  bare_.clearSeedError(repo.Slug);
  // The repo is captured by copy because the caller's reference may be gone by the time the task
  // runs.
  seeders_.go([this, repo] {
    if (auto s = bare_.fetchSeed(bgCtx_, repo); !s) {
      log::error(bgCtx_, s.error(), "fetchSeed ", repo.Slug);
    } else {
      log::printkv(bgCtx_, "at", "fetchSeed", "repo", repo.Slug);
    }
  });
}

void Hosting::reconcileRepos(const Context& ctx) {
  if (auto narrowed = bare_.secureCredentialFile(); !narrowed) {
    log::error(ctx, narrowed.error(), "reconcileRepos");
  } else if (*narrowed) {
    log::printkv(ctx, "at", "reconcileRepos", "outcome", "credentials_mode_0600", "file",
                 bare_.credentialFile());
  }
  for (const RepoPtr& repo : allRepos()) {
    if (ctx.done()) return;
    // Taken before createBareRepo, which would hide that the repository had been missing; it
    // decides whether a creation is logged.
    std::string_view before = bare_.repoState(ctx, *repo);
    if (auto s = bare_.createBareRepo(ctx, *repo); !s) {
      log::error(ctx, s.error(), "createBareRepo ", repo->Slug);
      continue;
    }
    if (before == core::kRepoMissing) log::printkv(ctx, "at", "createBareRepo", "repo", repo->Slug);
    // Asked again because a missing repository may just have become an empty one, which is then
    // seeded in the same pass.
    if (bare_.repoState(ctx, *repo) != core::kRepoEmpty) continue;
    if (auto s = bare_.fetchSeed(ctx, *repo); !s) {
      log::error(ctx, s.error(), "fetchSeed ", repo->Slug);
    } else {
      log::printkv(ctx, "at", "fetchSeed", "repo", repo->Slug);
    }
  }
}

Status Hosting::purgeRepo(const Context& ctx, std::string_view slug) {
  auto tx = db_.begin(ctx);
  if (!tx) return fail(fmt::format("removing {}", slug), tx.error());
  for (std::string_view name : kPurge) {
    // The slug is the sole parameter of each statement in kPurge, so one added there must take
    // exactly that. The first failure rolls back the deletions before it.
    if (auto r = tx->query(ctx, sql(name), {slug}); !r) {
      (void)tx->rollback(ctx);
      return fail(fmt::format("removing {}", slug), r.error());
    }
  }
  return tx->commit(ctx);
}

}  // namespace kelvane::farmer::repos
