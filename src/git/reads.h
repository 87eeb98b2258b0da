// More read-only questions about one hosted repository: a file's content at a revision, where
// a branch points, and how many commits lie between two.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "git/git.h"

namespace kelvane::git {

// The content of path (repo-relative, no leading slash) at revision: `git show <rev>:<path>`.
Result<std::string> fileAtRef(const Context& ctx, const Git& git, std::string_view slug,
                              std::string_view revision, std::string_view path);

// The contents of paths (repo-relative, no leading slash) at revision, all read by one git
// process (`git cat-file --batch`) rather than one per path: path to content, for each path
// that names a file there. A path holding a line break is refused.
Result<std::map<std::string, std::string>> filesAtRef(const Context& ctx, const Git& git,
                                                      std::string_view slug,
                                                      std::string_view revision,
                                                      const std::vector<std::string>& paths);

// The commit refs/heads/<branch> points at, or none when the branch does not exist.
Result<std::optional<std::string>> branchTip(const Context& ctx, const Git& git,
                                             std::string_view slug, std::string_view branch);

// Whether the repository holds commit (a full hash) as a commit object.
Result<bool> hasCommit(const Context& ctx, const Git& git, std::string_view slug,
                       std::string_view commit);

// The number of commits in from..to, as git prints it (trimmed).
Result<std::string> countCommits(const Context& ctx, const Git& git, std::string_view slug,
                                 std::string_view from, std::string_view to);

}  // namespace kelvane::git
