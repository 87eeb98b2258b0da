// The git side of a squash merge, each a run of git in the repo's bare repository: reading
// where refs point, git's three-way merge of two commits into a tree, writing the squash
// commit, and the repo's GitHub mirror.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "farmer/accounts/accounts.h"
#include "git/git.h"

namespace kelvane::farmer::merge {

// "change conflicts with the base branch; rebase and push": the merge's refusal of a change
// whose branch does not merge cleanly, of kind kRefusal.
extern const Error errConflicts;

// The commit ref names: `git rev-parse --verify <ref>^{commit}`, trimmed.
Result<std::string> revParse(const Context& ctx, const git::Git& git, std::string_view slug,
                             std::string_view ref);

// The tree of commit: `git rev-parse --verify <commit>^{tree}`, trimmed.
Result<std::string> revParseTree(const Context& ctx, const git::Git& git, std::string_view slug,
                                 std::string_view commit);

// The commits several refs name, in one git run; none for a ref that names no commit. A ref
// that must exist and does not is then asked of revParse, whose error tells why.
Result<std::vector<std::optional<std::string>>> resolveCommits(
    const Context& ctx, const git::Git& git, std::string_view slug,
    const std::vector<std::string>& refs);

// The tree of git's three-way merge of base and head. Conflicts give errConflicts; other
// failures "merging: <cause>".
Result<std::string> mergedTree(const Context& ctx, const git::Git& git, std::string_view slug,
                               std::string_view base, std::string_view head);

// A new commit of tree with parent as its only parent, author as its author and the system as
// its committer. The message goes to git on its standard input, so that no length of it is
// too long. "committing: <cause>".
Result<std::string> commitTree(const Context& ctx, const git::Git& git, std::string_view slug,
                               std::string_view tree, std::string_view parent,
                               const accounts::GitIdentity& author, std::string_view message);

// Whether the bare repository has a remote named mirror.
Result<bool> hasMirrorRemote(const Context& ctx, const git::Git& git, std::string_view slug);

// Pushes commit to the mirror's baseRef.
Status pushMirror(const Context& ctx, const git::Git& git, std::string_view slug,
                  std::string_view commit, std::string_view baseRef);

// Moves the mirror's baseRef from commit back to to, only while it still points at commit.
Status pushMirrorBack(const Context& ctx, const git::Git& git, std::string_view slug,
                      std::string_view commit, std::string_view to, std::string_view baseRef);

}  // namespace kelvane::farmer::merge
