// The hosted bare repositories under the git root and git runs in them. The read-only history
// questions are in history.h; writes are made by their owners through the same runner. Nothing
// here reads a repository's objects itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "git/runner.h"

namespace kelvane::git {

class Git {
 public:
  // The registered default branch of a slug; empty when unknown or unset.
  using DefaultBranchFn = std::function<std::string(std::string_view slug)>;

  explicit Git(std::string gitRoot, DefaultBranchFn defaultBranch = {});

  // <git root>/<slug>.git
  std::string bareRepoDir(std::string_view slug) const;
  // The repo's default branch, "main" when the slug is unknown or has none.
  std::string baseBranchFor(std::string_view slug) const;

  // gitDir in the slug's bare repository. A slug outside [A-Za-z0-9_-] is refused before any
  // path is made from it.
  // input, when not empty, is git's standard input.
  Output gitOutput(const Context& ctx, std::string_view slug, const std::vector<std::string>& env,
                   const std::vector<std::string>& args, std::string_view input = {}) const;
  // gitOutput without extra environment; no output at all when the run failed.
  Result<std::string> runGit(const Context& ctx, std::string_view slug,
                             const std::vector<std::string>& args) const;

 private:
  std::string gitRoot_;
  DefaultBranchFn defaultBranch_;
};

}  // namespace kelvane::git
