// More read-only questions about one hosted repository: a file's content at a revision, where
// a branch points, and how many commits lie between two.
#pragma once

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

// One object as blobContents read it.
struct BlobContent {
  std::string oid;
  bool found = false;     // the repository holds it as a blob
  size_t size = 0;        // its size in bytes, when found
  bool tooLarge = false;  // larger than asked for: its content was not read
  std::string content;
};

// The content of each blob (full hashes, as tree listings give them), in the same order, with
// two git runs whatever their number: their sizes first, then the content of those up to
// maxSize bytes.
Result<std::vector<BlobContent>> blobContents(const Context& ctx, const Git& git,
                                              std::string_view slug,
                                              const std::vector<std::string>& oids, size_t maxSize);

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
