// Changes on this machine: the main clone behind a directory, and the change branches and
// worktrees that `kelvane checkout` makes in it ($HOME/.worktrees/<clone>/<ID>).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvane::client {

// The working tree of the main clone behind dir (the clone itself or one of its worktrees):
// the parent of `git rev-parse --git-common-dir`, absolute.
Result<std::string> mainClone(const std::string& dir);

// $HOME/.worktrees/<base name of clone>: where checkout puts the clone's change worktrees.
Result<std::string> worktreesDir(const std::string& clone);

// A change of the clone's repo that the clone holds as a local branch, a worktree, or both.
struct LocalChange {
  std::string id;            // canonical
  std::string branch{};      // the local branch named by the change; "" when none
  std::string worktree{};    // a linked worktree on that branch, or checkout's worktree for
                             // the change with a detached head; "" when none
  bool inMainClone = false;  // the branch is checked out in the main clone itself
};

// The changes of repo that the clone holds, in the order of their branch names, then those
// only a detached worktree holds. Branches and worktrees of other repos' changes and of
// anything that is no change ID are left out.
Result<std::vector<LocalChange>> localChanges(const std::string& clone, std::string_view repo);

// Whether a worktree holds nothing that removing it would lose: no modified, staged or untracked
// file, the .env link checkout made to clone/.env aside. Error: why git could not tell.
Result<bool> worktreeClean(const std::string& worktree, const std::string& clone);

// Whether the commit at rev of the clone is on the farmer: head (the change's head there)
// itself, one of its ancestors, or reachable from a remote-tracking branch.
bool onFarmer(const std::string& clone, const std::string& rev, std::string_view head);

// Removes the worktree (with checkout's .env link; anything else untracked makes git refuse)
// and then the branch, when given.
Status removeLocalChange(const std::string& clone, const LocalChange& change);

}  // namespace kelvane::client
