/*
 * Maps a slug to its bare repository and base branch and runs git there. runGit goes through
 * gitOutput, which checks the slug before a directory is built from it; bareRepoDir called
 * directly makes no such check.
 */
#include "git/git.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/text.h"
#include "core/records.h"

namespace kelvane::git {

Git::Git(std::string gitRoot, DefaultBranchFn defaultBranch)
    : gitRoot_(std::move(gitRoot)), defaultBranch_(std::move(defaultBranch)) {}

std::string Git::bareRepoDir(std::string_view slug) const {
  return (std::filesystem::path(gitRoot_) / (std::string(slug) + ".git")).string();
}

std::string Git::baseBranchFor(std::string_view slug) const {
  // An empty std::function throws when called, so a Git built without a lookup goes straight to
  // "main".
  std::string branch = defaultBranch_ ? defaultBranch_(slug) : std::string();
  return branch.empty() ? "main" : branch;
}

Output Git::gitOutput(const Context& ctx, std::string_view slug,
                      const std::vector<std::string>& env, const std::vector<std::string>& args,
                      std::string_view input) const {
  // The slug is lower-cased for the test alone; the directory keeps the spelling that was passed
  // in.
  if (!core::isSlug(asciiLower(slug))) {
    return {{}, fail(fmt::format("bad repo slug {}", quote(slug)))};
  }
  return gitDir(ctx, bareRepoDir(slug), env, args, input);
}

Result<std::string> Git::runGit(const Context& ctx, std::string_view slug,
                                const std::vector<std::string>& args) const {
  Output out = gitOutput(ctx, slug, {}, args);
  if (!out.ok()) return fail(out.status.error());
  return std::move(out.text);
}

}  // namespace kelvane::git
