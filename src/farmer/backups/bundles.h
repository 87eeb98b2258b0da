// Bundle backups: the repositories' commits copied, as git bundles, into object storage. The
// merge bundle holds what a squash merge adds to a base branch and is uploaded before the base
// branch moves, so that no commit lands there without a copy outside the machine.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "farmer/backups/object_storage.h"
#include "git/git.h"

namespace kelvane::farmer::backups {

// The ref a merge bundle is made from; it exists in a bare repository only while one is made.
inline constexpr std::string_view kMergeBundleRef = "refs/kelvane/merge-bundle";

// How long a merge bundle may take to make and upload, unless KELVANE_BACKUP_TIMEOUT says.
inline constexpr std::chrono::seconds kMergeBundleTimeLimit{120};

// merge/<host>/<slug>-<commit>.bundle
std::string mergeBundleKey(std::string_view host, std::string_view slug, std::string_view commit);

class Bundles {
 public:
  // host: the host (and port) of the farmer's own URL, which keys name so that several farmers
  // can share a bucket. limit: how long one merge bundle may take, the merge lock held.
  Bundles(const git::Git& git, const ObjectStorage& storage, std::string host,
          std::chrono::nanoseconds limit = kMergeBundleTimeLimit);

  // Uploads the objects of newCommit that oldBase lacks, as a bundle with one ref, under
  // mergeBundleKey, within the time limit. Does nothing when storage is not configured. Every
  // error says that baseRef did not move and that the merge is safe to run again. The bundle
  // ref and the temporary file are gone afterwards, whatever happened.
  Status uploadMergeBundle(const Context& ctx, std::string_view slug, std::string_view newCommit,
                           std::string_view oldBase, std::string_view baseRef) const;

 private:
  const git::Git& git_;
  const ObjectStorage& storage_;
  std::string host_;
  std::chrono::nanoseconds limit_;
};

}  // namespace kelvane::farmer::backups
