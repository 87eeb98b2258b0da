// More read-only questions about one hosted repository: a file's content at a revision, where
// a branch points, and how many commits lie between two.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "git/git.h"

namespace kelvane::git {

// The content of path (repo-relative, no leading slash) at revision: `git show <rev>:<path>`.
Result<std::string> fileAtRef(const Context& ctx, const Git& git, std::string_view slug,
                              std::string_view revision, std::string_view path);

// The commit refs/heads/<branch> points at, or none when the branch does not exist.
Result<std::optional<std::string>> branchTip(const Context& ctx, const Git& git,
                                             std::string_view slug, std::string_view branch);

// The number of commits in from..to, as git prints it (trimmed).
Result<std::string> countCommits(const Context& ctx, const Git& git, std::string_view slug,
                                 std::string_view from, std::string_view to);

}  // namespace kelvane::git
