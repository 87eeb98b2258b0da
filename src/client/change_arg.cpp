/*
 * Finds the change a command means by reading an argument or git's branch name through
 * core::parseChangeID and rebuilding the canonical ID from the parsed parts.
 */
#include "client/change_arg.h"

#include "base/text.h"
#include "client/git_call.h"
#include "core/changeid.h"

namespace kelvane::client {

std::string currentBranch() {
  auto b = git({"rev-parse", "--abbrev-ref", "HEAD"});
  return b ? *b : "";
}

std::string headCommit() {
  auto c = git({"rev-parse", "HEAD"});
  return c ? *c : "";
}

bool isChangeID(std::string_view text) { return core::parseChangeID(text).has_value(); }

std::string canonicalID(std::string_view text) {
  auto ref = core::parseChangeID(text);
  return ref ? core::changeID(ref->Repo, ref->Num) : "";
}

Result<std::string> changeID(std::string_view repo, const std::vector<std::string>& args) {
  if (!args.empty()) {
    // A bad argument is an error and does not fall back to the branch.
    std::string id = canonicalID(args[0]);
    if (id.empty()) {
      return fail(args[0] + " is not a change id; name one, as in `kelvane show CI-1`");
    }
    return id;
  }
  std::string branch = currentBranch();
  if (branch.empty() || branch == "HEAD") return fail("no change id given and no current branch");
  auto ref = core::parseChangeID(branch);
  // Only repo is lower-cased here, so the match relies on parseChangeID giving Repo in lower case.
  if (!ref || (!repo.empty() && ref->Repo != asciiLower(repo))) {
    return fail("branch " + branch + " is not a change id; name one, as in `kelvane show CI-1`");
  }
  return core::changeID(ref->Repo, ref->Num);
}

}  // namespace kelvane::client
