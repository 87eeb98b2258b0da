// The bare repositories behind the hosted repos: creating and refreshing them, their hooks,
// their state, and seeding a new repo's first history from its GitHub mirror (or, when the
// mirror has no branches, from an empty root commit).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/embed.h"
#include "base/error.h"
#include "farmer/config.h"
#include "farmer/repos/repo_config.h"
#include "git/git.h"

namespace kelvane::farmer {
// The carried hooks/ directory: post-receive and pre-receive.
const EmbedFS& hookFiles();
}  // namespace kelvane::farmer

namespace kelvane::farmer::repos {

// The system's own git identity: the author and committer of what the farmer writes.
inline constexpr std::string_view kSystemName = "kelvane";
inline constexpr std::string_view kSystemEmail = "kelvane@users.noreply.github.com";

// The last seeding failure of each repo. Held only in memory: empty after a restart.
class SeedErrors {
 public:
  void set(std::string_view slug, std::string text);
  void remove(std::string_view slug);
  // The last seed error of slug, or "".
  std::string get(std::string_view slug) const;

 private:
  mutable std::mutex mu_;  // guards errs_
  std::map<std::string, std::string, std::less<>> errs_;
};

struct BareRepoOptions {
  std::string gitRoot;
  // The git credentials file (GIT_CREDENTIALS); empty means .github-credentials in the git
  // root.
  std::string credFile{};
  std::string mirrorBase{kMirrorBase};
};

class BareRepos {
 public:
  explicit BareRepos(BareRepoOptions opts);

  const std::string& gitRoot() const { return opts_.gitRoot; }
  const std::string& mirrorBase() const { return opts_.mirrorBase; }
  const git::Git& git() const { return git_; }
  // <git root>/<slug>.git; only for a slug that passed core::isSlug.
  std::string bareRepoDir(std::string_view slug) const { return git_.bareRepoDir(slug); }

  // The git credentials file the repositories' credential helper reads.
  std::string credentialFile() const;
  // Narrows the credentials file to mode 0600 when others may read it (true when it did); a
  // missing file is fine (git's store helper creates it with that mode).
  Result<bool> secureCredentialFile() const;

  // Creates the repo's bare repository if it does not exist, then (again on every call)
  // writes its configuration, points HEAD at its base branch and installs the hooks.
  Status createBareRepo(const Context& ctx, const RepoConfig& repo) const;
  // The same in the directory dir rather than the slug's own, for a repository made under
  // another name and moved into place later.
  Status createBareRepoAt(const Context& ctx, const RepoConfig& repo, const std::string& dir) const;
  // Writes each carried hook into <repo dir>/hooks with mode 0755: a new file renamed over
  // the old, so a push running at that moment never sees half a hook.
  Status installHooks(const std::string& repoDir) const;
  // Makes branch the repository's base branch: the ref pushes may not write, and what HEAD
  // (so a clone) points at. For a pushed repo that adopts the branch its first push made.
  Status protectBranch(const Context& ctx, std::string_view slug, std::string_view branch) const;
  // kRepoMissing, kRepoEmpty or kRepoReady.
  std::string_view repoState(const Context& ctx, const RepoConfig& repo) const;

  // Gives an empty repo its base branch from the mirror, or a root commit when the mirror
  // has no branches. Never touches a repo created by a push. Records the outcome as the
  // repo's seed error.
  Status fetchSeed(const Context& ctx, const RepoConfig& repo);
  // Creates the base branch as one commit of the empty tree, unless it exists.
  Status rootCommit(const Context& ctx, const RepoConfig& repo) const;

  // Sets (err) or clears (no error) the slug's seed error.
  void recordSeed(std::string_view slug, const Status& outcome);
  void clearSeedError(std::string_view slug) { seedErrs_.remove(slug); }
  // The last seed error of slug, or "".
  std::string seedError(std::string_view slug) const { return seedErrs_.get(slug); }

  // Removes the slug's bare repository and everything in it.
  Status removeBareRepo(std::string_view slug) const;

 private:
  Result<std::string> checkedDir(const RepoConfig& repo) const;
  Status seed(const Context& ctx, const RepoConfig& repo);

  BareRepoOptions opts_;
  git::Git git_;
  SeedErrors seedErrs_;
};

// The branch names in the output of `git ls-remote --heads`.
std::vector<std::string> remoteHeads(std::string_view lsRemote);

// "a, b, c"; beyond five names, the first five and " and N more".
std::string someOf(const std::vector<std::string>& names);

}  // namespace kelvane::farmer::repos
