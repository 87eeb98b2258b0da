/*
 * Copies the commit of a merge to object storage before the base branch moves. uploadMergeBundle
 * points a temporary ref at the new commit, has git write a bundle from it to a temporary file,
 * drops the ref and uploads the file. The git runs and the upload share one time limit, and an
 * error at any of these steps is worded for the person who runs the merge.
 */
#include "farmer/backups/bundles.h"

#include <fmt/core.h>

#include <chrono>

#include "base/duration.h"
#include "farmer/backups/temp_files.h"
#include "log/log.h"

namespace kelvane::farmer::backups {

std::string mergeBundleKey(std::string_view host, std::string_view slug, std::string_view commit) {
  return fmt::format("merge/{}/{}-{}.bundle", host, slug, commit);
}

Bundles::Bundles(const git::Git& git, const ObjectStorage& storage, std::string host,
                 std::chrono::nanoseconds limit)
    : git_(git), storage_(storage), host_(std::move(host)), limit_(limit) {}

Status Bundles::uploadMergeBundle(const Context& parent, std::string_view slug,
                                  std::string_view newCommit, std::string_view oldBase,
                                  std::string_view baseRef) const {
  // Success here does not mean that a copy exists: without storage the merge goes ahead unbacked.
  if (!storage_.configured()) return {};
  auto [ctx, stop] = withTimeout(parent, limit_);
  // A store that stalls must not hold the merge lock past the limit: the client is told, and
  // the merge can be run again.
  auto cause = [&](const Error& err) {
    // The limit is blamed only if this context ended while the parent still runs; a request that
    // was itself cancelled keeps its own error.
    if (!ctx.done() || parent.done()) return err;
    return Error(
        fmt::format("no answer within {} (KELVANE_BACKUP_TIMEOUT)", formatDuration(limit_)), err);
  };
  auto bundling = [&](const Error& cause) {
    return fail(Error(fmt::format("bundling the merge for backup: {}; {} did not move, and the "
                                  "merge is safe to run again",
                                  cause.message(), baseRef),
                      cause));
  };
  if (auto s = git::checkRef(newCommit); !s) return bundling(s.error());
  if (auto s = git::checkRef(oldBase); !s) return bundling(s.error());

  auto file = TempFile::create("kelvane-merge-", ".bundle");
  if (!file) return bundling(file.error());
  const std::string ref(kMergeBundleRef);
  // The ref name is fixed, so two runs in one repository would overwrite each other's ref; callers
  // must keep them apart, as the merge lock does.
  if (auto r = git_.runGit(ctx, slug, {"update-ref", ref, std::string(newCommit)}); !r) {
    return bundling(r.error());
  }
  auto made = git_.runGit(
      ctx, slug, {"bundle", "create", "-q", file->path(), ref, "^" + std::string(oldBase)});
  if (auto r = git_.runGit(ctx, slug, {"update-ref", "-d", ref}); !r) {
    log::error(ctx, r.error(), "deleting refs/kelvane/merge-bundle");
  }
  if (!made) return bundling(cause(made.error()));

  StorageRun put = storage_.put(ctx, file->path(), mergeBundleKey(host_, slug, newCommit));
  if (!put.status) {
    Error err = cause(put.status.error());
    return fail(Error(fmt::format("uploading the merge bundle to R2: {}: {}; {} did not move, and "
                                  "the merge is safe to run again",
                                  err.message(), put.output, baseRef),
                      err));
  }
  return {};
}

}  // namespace kelvane::farmer::backups
