// The read-only history questions several parts of the farmer ask of a hosted repository, each a
// git run through the runner (which keeps an operator's colours and diff tools out of what is
// parsed here).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "git/git.h"

namespace kelvane::git {

// One line of history.
struct CommitRef {
  std::string SHA;        // full 40-hex commit hash
  TimePoint CommittedAt;  // committer date; TimePoint{} when git's date did not parse
  std::string Subject;    // first line of the message
};

// One entry of a tree as git lists it.
struct TreeEntry {
  std::string mode;  // "100644", "100755", "120000" (a symbolic link), "160000" (a gitlink)
  std::string type;  // "blob", or "commit" for a gitlink
  std::string oid;   // the object's hash
  std::string path;  // repo-relative, exactly as stored
  bool operator==(const TreeEntry&) const = default;
};

// Files the commit's side changed since its merge base with the base branch.
Result<std::vector<std::string>> changedFiles(const Context& ctx, const Git& git,
                                              std::string_view slug, std::string_view base,
                                              std::string_view commit);
// Those of paths that exist in revision (a directory gives the files under it). No paths, no
// git run.
Result<std::vector<std::string>> existingFiles(const Context& ctx, const Git& git,
                                               std::string_view slug, std::string_view revision,
                                               const std::vector<std::string>& paths);
// The entries of revision's tree, recursively, that are one of paths or lie under one, in
// git's order; gitlinks are listed, not entered. Any number of paths of any form: a few plain
// ones are asked for by name, more (or one with a "." or ".." element) make one listing of
// the whole tree, so the command line never outgrows the system's limit. No paths, no git run.
Result<std::vector<TreeEntry>> treeEntries(const Context& ctx, const Git& git,
                                           std::string_view slug, std::string_view revision,
                                           const std::vector<std::string>& paths);
// Whether a is b or an ancestor of b. Only a real failure is an error.
Result<bool> isAncestor(const Context& ctx, const Git& git, std::string_view slug,
                        std::string_view a, std::string_view b);
// The history of revision (a commit or a range), newest first; at most n entries when n > 0.
Result<std::vector<CommitRef>> commitLogN(const Context& ctx, const Git& git, std::string_view slug,
                                          std::string_view revision, int n);
// commitLogN of the slug's base branch.
Result<std::vector<CommitRef>> baseLog(const Context& ctx, const Git& git, std::string_view slug,
                                       int n);
// The head's whole message when it is the only commit the base branch lacks; else "".
Result<std::string> soleCommitMessage(const Context& ctx, const Git& git, std::string_view slug,
                                      std::string_view base, std::string_view head);

}  // namespace kelvane::git
