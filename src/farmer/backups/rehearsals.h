// Restore rehearsals: once a week, for every hosted repo, the newest full bundle in object
// storage is fetched, cloned, checked for integrity and compared with the live repository,
// and the outcome is recorded as a backup_rehearsal row. The rows are evidence about the
// backups; the bucket's listing is their index.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/pool.h"
#include "farmer/backups/object_storage.h"
#include "farmer/repos/registry.h"
#include "git/git.h"

namespace kelvane::farmer::backups {

inline constexpr std::string_view kRestoredSame = "restored; show-ref matches the bare repo";

// The number of ref names that are in only one of two `git show-ref` listings, or in both
// with different hashes. Lines other than "<hash> <name>" are ignored.
int countRefDiffs(std::string_view a, std::string_view b);

// A full bundle as the bucket lists it.
struct ListedBundle {
  std::string key;
  int64_t bytes = 0;
};

// Of `r2 ls` output, the full bundle of exactly slug (see isFullBundleKey) with the latest
// time; of equal times the first listed. Lines that are not "<size> <RFC 3339 time> <key>"
// are skipped. None: nullopt.
std::optional<ListedBundle> pickNewestFullBundle(std::string_view listing, std::string_view host,
                                                 std::string_view slug);

// One row of the settings page: the newest rehearsal of a repo.
struct BackupRow {
  std::string Repo;
  TimePoint When{};
  std::string Result;  // "ok" or "failed"
  std::string Detail;
  bool OK = false;
};

class Rehearsals {
 public:
  struct Options {
    // The host (and port) of the farmer's own URL, which keys name.
    std::string host;
    // How long one repo's rehearsal may take.
    std::chrono::nanoseconds repoLimit = std::chrono::minutes(10);
    // How long after the latest rehearsal the next one is due.
    std::chrono::nanoseconds every = std::chrono::hours(24 * 7);
  };
  Rehearsals(db::Querier& db, const git::Git& git, const ObjectStorage& storage,
             const repos::Registry& registry, Options opts);

  // Forever, until ctx ends: rehearse when object storage is configured and a rehearsal is
  // due, then wait for period.
  void rehearsalLoop(const Context& ctx, std::chrono::nanoseconds period) const;
  // Whether the latest rehearsal of any repo is a week old, or there is none. A failure to
  // read counts as due.
  bool rehearsalDue(const Context& ctx) const;
  // rehearseRepo for every registered repo, in slug order, whatever its backup.
  void rehearse(const Context& ctx) const;
  // Finds the slug's newest full bundle and restores it, under the repo limit, and records
  // the outcome. The row is written even when the limit ran out.
  void rehearseRepo(const Context& ctx, std::string_view slug) const;
  // The newest full bundle of exactly this slug in the bucket.
  Result<ListedBundle> newestFullBundle(const Context& ctx, std::string_view slug) const;
  // Fetches key, clones it, checks it and compares its refs with the live repository's; the
  // outcome text. The temporary directory is gone afterwards, whatever happened.
  Result<std::string> tryRestore(const Context& ctx, std::string_view slug,
                                 std::string_view key) const;
  // The newest rehearsal of each repo, in slug order.
  Result<std::vector<BackupRow>> backupRows(const Context& ctx) const;

 private:
  db::Querier& db_;
  const git::Git& git_;
  const ObjectStorage& storage_;
  const repos::Registry& registry_;
  Options opts_;
};

}  // namespace kelvane::farmer::backups
