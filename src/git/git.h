// Git hosting's view of history: the hosted bare repositories under the git root, git runs in
// them, and the read-only questions other parts of the farmer ask. Writes are made by their
// owners through the same runner. Nothing here reads a repository's objects itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "git/runner.h"

namespace kelvane::git {

// One line of history.
struct CommitRef {
  std::string SHA;        // full 40-hex commit hash
  TimePoint CommittedAt;  // committer date; TimePoint{} when git's date did not parse
  std::string Subject;    // first line of the message
};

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
  Output gitOutput(const Context& ctx, std::string_view slug, const std::vector<std::string>& env,
                   const std::vector<std::string>& args) const;
  // gitOutput without extra environment; no output at all when the run failed.
  Result<std::string> runGit(const Context& ctx, std::string_view slug,
                             const std::vector<std::string>& args) const;

  // Files the commit's side changed since its merge base with the base branch.
  Result<std::vector<std::string>> changedFiles(const Context& ctx, std::string_view slug,
                                                std::string_view base,
                                                std::string_view commit) const;
  // Those of paths that exist in revision (a directory gives the files under it). No paths,
  // no git run.
  Result<std::vector<std::string>> existingFiles(const Context& ctx, std::string_view slug,
                                                 std::string_view revision,
                                                 const std::vector<std::string>& paths) const;
  // Whether a is b or an ancestor of b. Only a real failure is an error.
  Result<bool> isAncestor(const Context& ctx, std::string_view slug, std::string_view a,
                          std::string_view b) const;
  // The history of revision (a commit or a range), newest first; at most n entries when
  // n > 0.
  Result<std::vector<CommitRef>> commitLogN(const Context& ctx, std::string_view slug,
                                            std::string_view revision, int n) const;
  // commitLogN of the slug's base branch.
  Result<std::vector<CommitRef>> baseLog(const Context& ctx, std::string_view slug, int n) const;
  // The head's whole message when it is the only commit the base branch lacks; else "".
  Result<std::string> soleCommitMessage(const Context& ctx, std::string_view slug,
                                        std::string_view base, std::string_view head) const;

 private:
  std::string gitRoot_;
  DefaultBranchFn defaultBranch_;
};

}  // namespace kelvane::git
