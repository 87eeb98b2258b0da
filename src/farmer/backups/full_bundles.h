// Full bundles: every ref of every repo that backs up to object storage, uploaded as one git
// bundle at start and then daily. A bundle's key names the exact set of refs it holds, so a
// repository that did not change is written under the same key again.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "farmer/backups/object_storage.h"
#include "farmer/repos/registry.h"
#include "git/git.h"

namespace kelvane::farmer::backups {

// full/<host>/<slug>-<SHA-1 of the `git show-ref` output, 40 lower-case hex>.bundle
std::string fullBundleKey(std::string_view host, std::string_view slug, std::string_view showRef);
// full/<host>/<slug>-: the listing prefix of a slug's full bundles. It also lists the bundles
// of every slug that extends this one with a hyphen ("web" lists "web-api"'s).
std::string fullBundlePrefix(std::string_view host, std::string_view slug);
// Whether key is a full bundle of exactly this slug: the prefix, 40 hex digits, ".bundle".
bool isFullBundleKey(std::string_view key, std::string_view host, std::string_view slug);

class FullBundles {
 public:
  struct Options {
    // The host (and port) of the farmer's own URL, which keys name.
    std::string host;
    // How long one repo's bundle may take.
    std::chrono::nanoseconds repoLimit = std::chrono::minutes(10);
  };
  FullBundles(const git::Git& git, const ObjectStorage& storage, const repos::Registry& registry,
              Options opts);

  // Bundles the slug's refs and HEAD and uploads the bundle under fullBundleKey. A repository
  // without refs gets no bundle. The temporary file is gone afterwards, whatever happened.
  Status uploadFullBundle(const Context& ctx, std::string_view slug) const;
  // uploadFullBundle for every registered repo not backed up to GitHub, in slug order, each
  // under the repo limit; a failure is logged and the next repo goes on. Nothing when object
  // storage is not configured.
  void fullBundles(const Context& ctx) const;
  // fullBundles, then a wait of period, until ctx ends.
  void backupLoop(const Context& ctx, std::chrono::nanoseconds period) const;
  // Blocks until backupLoop's first fullBundles has ended (at once if it has), or until ctx
  // ends; whether that first run has ended. What needs the bundles made at start (a rehearsal
  // of a fresh install, which would find none) waits for them here.
  bool waitFirstRun(const Context& ctx) const;

 private:
  const git::Git& git_;
  const ObjectStorage& storage_;
  const repos::Registry& registry_;
  Options opts_;
  // Ends when backupLoop's first fullBundles has: a one-time event that waiters join.
  mutable std::pair<Context, Canceler> firstRun_ = withCancel(Context::background());
};

}  // namespace kelvane::farmer::backups
