/*
 * Backs up whole repositories on a loop. backupLoop calls fullBundles, which gives each eligible
 * repository its own time limit and calls uploadFullBundle to list the refs, derive the key, write
 * the bundle and upload it. The key is a hash of the ref listing, and isFullBundleKey recognises
 * the same shape when a bucket listing is read back. The end of the loop's first pass is published
 * through firstRun_, which waitFirstRun blocks on.
 */
#include "farmer/backups/full_bundles.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include "farmer/backups/temp_files.h"
#include "log/log.h"

namespace kelvane::farmer::backups {

namespace {

std::string sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  std::string out;
  out.reserve(n * 2);
  // SHA-1 gives 20 bytes, and two padded digits for each make the 40 characters that
  // isFullBundleKey expects; without the padding, a byte such as 0x0a would shorten the key.
  for (unsigned int i = 0; i < n; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
  return out;
}

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string fullBundleKey(std::string_view host, std::string_view slug, std::string_view showRef) {
  return fmt::format("full/{}/{}-{}.bundle", host, slug, sha1Hex(showRef));
}

std::string fullBundlePrefix(std::string_view host, std::string_view slug) {
  return fmt::format("full/{}/{}-", host, slug);
}

bool isFullBundleKey(std::string_view key, std::string_view host, std::string_view slug) {
  const std::string prefix = fullBundlePrefix(host, slug);
  constexpr std::string_view kSuffix = ".bundle";
  // The exact length tells apart slugs that share a prefix: for "web", a key of "web-api" starts
  // with the right prefix but is four characters too long. It also ensures that 40 characters lie
  // between prefix and suffix for the check below.
  if (key.size() != prefix.size() + 40 + kSuffix.size()) return false;
  if (!key.starts_with(prefix) || !key.ends_with(kSuffix)) return false;
  return isLowerHex(key.substr(prefix.size(), 40));
}

FullBundles::FullBundles(const git::Git& git, const ObjectStorage& storage,
                         const repos::Registry& registry, Options opts)
    : git_(git), storage_(storage), registry_(registry), opts_(std::move(opts)) {}

Status FullBundles::uploadFullBundle(const Context& ctx, std::string_view slug) const {
  // git show-ref exits with an error when there are no refs, so an empty repository leaves here,
  // before a file is made.
  auto refs = git_.runGit(ctx, slug, {"show-ref"});
  if (!refs)
    return fail(
        Error(fmt::format("listing {} refs: {}", slug, refs.error().message()), refs.error()));
  const std::string key = fullBundleKey(opts_.host, slug, *refs);
  auto bundling = [&](const Error& cause) {
    return fail(Error(fmt::format("bundling {}: {}", slug, cause.message()), cause));
  };
  auto file = TempFile::create("kelvane-full-", ".bundle");
  if (!file) return bundling(file.error());
  // HEAD is named beside --all so that a clone of the bundle knows the default branch.
  if (auto r = git_.runGit(ctx, slug, {"bundle", "create", "-q", file->path(), "--all", "HEAD"});
      !r) {
    return bundling(r.error());
  }
  StorageRun put = storage_.put(ctx, file->path(), key);
  if (!put.status) {
    return fail(Error(fmt::format("uploading the full bundle of {} to R2: {}: {}", slug,
                                  put.status.error().message(), put.output),
                      put.status.error()));
  }
  return {};
}

void FullBundles::fullBundles(const Context& ctx) const {
  if (!storage_.configured()) return;
  for (const repos::RepoPtr& repo : registry_.allRepos()) {
    if (ctx.done()) return;
    if (repo->Backup == repos::kBackupGithub) continue;
    // The limit is made anew for each repository, so a slow one does not use up the time of those
    // after it.
    auto [limited, stop] = withTimeout(ctx, opts_.repoLimit);
    if (auto st = uploadFullBundle(limited, repo->Slug); !st) {
      log::error(ctx, st.error(), "uploadFullBundle ", repo->Slug);
    }
  }
}

void FullBundles::backupLoop(const Context& ctx, std::chrono::nanoseconds period) const {
  while (!ctx.done()) {
    fullBundles(ctx);
    // This runs after each pass, but the first one already ends the event. It does not depend on
    // the uploads having succeeded, since fullBundles only logs failures.
    firstRun_.second.cancel();
    if (ctx.waitFor(period)) return;
  }
}

bool FullBundles::waitFirstRun(const Context& ctx) const {
  auto [waiting, stop] = withCancel(ctx);
  // Destroyed before stop: it waits for a callback already running on the loop's thread.
  DoneHandle ran = firstRun_.first.onDone([&stop = stop] { stop.cancel(); });
  waiting.wait();
  // The wait ends for either of two reasons, so the event itself is asked whether the first run
  // was the one.
  return firstRun_.first.done();
}

}  // namespace kelvane::farmer::backups
