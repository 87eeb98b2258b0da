// prune: the worktrees and local branches of changes that are merged or closed.
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "base/flags.h"
#include "base/text.h"
#include "client/api.h"
#include "client/commands.h"
#include "client/git_call.h"
#include "client/terminal_text.h"
#include "client/user_input.h"
#include "client/worktrees.h"
#include "core/records.h"

namespace kelvane::client {

namespace {

namespace fs = std::filesystem;

const char kPruneHelp[] =
    "usage: kelvane prune [--yes] [--dry-run]\n"
    "Removes the worktrees and local branches of the current clone's changes that are merged\n"
    "or closed, after listing them and asking (--yes: without asking; --dry-run: only list\n"
    "them). Keeps a change whose worktree has uncommitted or untracked files, whose commits the\n"
    "farmer does not have, or whose worktree you are in. Files git ignores go with their\n"
    "worktree.";

// The top of the working tree the command runs in, resolved; "" outside one.
std::string hereTop() {
  // Outside a working tree git fails and the result is "", which whyKept takes as being in no
  // worktree.
  auto top = git({"rev-parse", "--show-toplevel"});
  if (!top || top->empty()) return "";
  std::error_code ec;
  auto p = fs::weakly_canonical(*top, ec);
  return ec ? *top : p.string();
}

bool samePath(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  // equivalent compares the files themselves, so a symbolic link and its target match; an error
  // counts as different.
  return fs::equivalent(a, b, ec1) && !ec1 && !ec2;
}

// Why a merged or closed change stays; "" when it can go.
std::string whyKept(const std::string& clone, const std::string& here, const LocalChange& l,
                    const core::Change& c) {
  // The order picks the reason given: the path and flag tests come before the ones that look into
  // the repository.
  if (!l.worktree.empty() && !here.empty() && samePath(l.worktree, here)) {
    return "you are in its worktree";
  }
  if (l.inMainClone) return "its branch is checked out in " + clone;
  if (!l.worktree.empty()) {
    auto clean = worktreeClean(l.worktree, clone);
    // Not knowing counts as a reason to keep, since removal takes the files with it.
    if (!clean)
      return "cannot tell whether " + l.worktree + " has changes: " + clean.error().message();
    if (!*clean) return l.worktree + " has uncommitted changes";
  }
  // The full ref name keeps a tag of the same name from being picked. A worktree without a branch
  // is judged by its own HEAD instead.
  std::string rev = !l.branch.empty() ? "refs/heads/" + l.branch : "";
  if (rev.empty()) {
    auto head = git({"-C", l.worktree, "rev-parse", "HEAD"});
    rev = head ? *head : "";
  }
  if (!rev.empty() && !onFarmer(clone, rev, c.Head)) {
    return "it has commits the farmer does not have";
  }
  return "";
}

// A change may have a worktree, a branch or both; the comma appears only for both, as in "worktree
// /w/a, branch b".
std::string describe(const LocalChange& l, const core::Change& c) {
  std::string what;
  if (!l.worktree.empty()) what = "worktree " + l.worktree;
  if (!l.branch.empty()) what += (what.empty() ? "" : ", ") + std::string("branch ") + l.branch;
  return l.id + " (" + shown(c.Status) + "): " + what;
}

}  // namespace

// Works in two passes: first each local change is looked up and judged, then the whole list is
// shown, confirmed and removed. An error in the first pass ends the command before any change is
// removed.
Status prune(const Args& args) {
  FlagSet fs("prune");
  bool yes = false, dryRun = false;
  fs.boolVar(&yes, "yes", "remove without asking");
  fs.boolVar(&dryRun, "dry-run", "only list what would be removed");
  if (auto st = fs.parseCommand(args, kPruneHelp); !st) return st;
  if (!fs.args().empty()) {
    return fail(Error("usage: kelvane prune [--yes] [--dry-run]", &kUsageError));
  }
  // Tested before any request or git call, so a script without --yes stops at once instead of
  // waiting for an answer.
  if (!yes && !dryRun) {
    auto tty = stdinIsTerminal();
    if (!tty) return fail(tty.error());
    if (!*tty) {
      return fail(Error(
          "kelvane prune asks before it removes anything, and standard input is not a terminal; "
          "pass --yes to remove without asking, or --dry-run to see what it would remove",
          &kUsageError));
    }
  }
  auto s = newClient("");
  if (!s) return fail(s.error());
  if (s->repo.empty()) return fail("no repo; run kelvane prune inside a clone of a farmer repo");
  auto clone = mainClone(".");
  if (!clone) return fail(clone.error());
  // Worktrees deleted by hand leave git's records behind; they would read as worktrees here.
  (void)git({"-C", *clone, "worktree", "prune"});
  auto local = localChanges(*clone, s->repo);
  if (!local) return fail(local.error());
  const std::string here = hereTop();

  std::vector<std::pair<LocalChange, core::Change>> gone;
  for (const LocalChange& l : *local) {
    const std::string path = "/api/changes/" + l.id;
    auto c = s->client.call<core::Change>("GET", path);
    if (!c) {
      // A branch named like a change the farmer never had is not this command's to judge.
      if (c.error().message() == path + ": no change " + l.id) continue;
      return fail(c.error());
    }
    if (c->Status != core::kChangeMerged && c->Status != core::kChangeClosed) continue;
    std::string why = whyKept(*clone, here, l, *c);
    if (!why.empty()) {
      std::cerr << "keeping " << l.id << " (" << shown(c->Status) << "): " << why << '\n';
      continue;
    }
    gone.emplace_back(l, std::move(*c));
  }
  if (gone.empty()) {
    std::cerr << "nothing to prune\n";
    return ok();
  }
  std::cerr << (dryRun ? "would remove:\n" : "removing:\n");
  for (const auto& [l, c] : gone) std::cerr << "  " << describe(l, c) << '\n';
  std::cerr << std::flush;
  // Returns before the question and the removals, so --dry-run wins when --yes is given too.
  if (dryRun) return ok();
  if (!yes) {
    auto answer = promptLine("remove them? [y/N] ", STDERR_FILENO, false, "reading the answer");
    if (!answer) return fail(answer.error());
    // Anything but y or yes, in either letter case, declines, and so does an empty line, as the
    // capital N promises.
    std::string a = asciiLower(trimSpace(*answer));
    if (a != "y" && a != "yes") {
      std::cerr << "nothing removed\n";
      return ok();
    }
  }
  size_t failed = 0;
  for (const auto& [l, c] : gone) {
    // One failure does not stop the rest; it is counted, and the total makes the command fail at
    // the end.
    if (auto st = removeLocalChange(*clone, l); !st) {
      std::cerr << "could not remove " << l.id << ": " << st.error().message() << '\n';
      failed++;
      continue;
    }
    std::cerr << "removed " << describe(l, c) << '\n';
  }
  if (failed > 0) {
    return fail(std::to_string(failed) + " of " + std::to_string(gone.size()) +
                " changes could not be removed");
  }
  return ok();
}

}  // namespace kelvane::client
