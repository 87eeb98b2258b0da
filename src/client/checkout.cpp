// checkout: a change in a git worktree of its own, under $HOME/.worktrees/<clone>/<ID>.
#include <glob.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <system_error>

#include "base/flags.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "client/api.h"
#include "client/change_arg.h"
#include "client/commands.h"
#include "client/farmer_values.h"
#include "client/git_call.h"
#include "client/settings.h"
#include "client/worktrees.h"
#include "core/records.h"

namespace kelvane::client {

namespace {

namespace fs = std::filesystem;

// How many worktrees of merged or closed changes make checkout mention prune.
constexpr size_t kStaleWorktreesHint = 3;

const char kCheckoutHelp[] =
    "usage: kelvane checkout [ID]\n"
    "Puts a change in a git worktree of its own, $HOME/.worktrees/<clone>/<ID>, and prints its\n"
    "path. Without ID, first creates a new, empty change of the current clone's repo. The\n"
    "clone is the current directory's, else `git config kelvane.clone.<repo>`, else one found\n"
    "through $HOME/.worktrees, $HOME/<repo> or $HOME/<REPO>. A new worktree links the clone's\n"
    ".env and runs the clone's `git config tree.setup` command in it. When worktrees of merged\n"
    "or closed changes pile up, it says so once: `kelvane prune` removes them.";

// An empty HOME is refused like an unset one; otherwise "" + "/.worktrees" would point at the root
// directory.
Result<std::string> home() {
  const char* h = ::getenv("HOME");
  if (h == nullptr || *h == '\0') return fail("$HOME is not defined");
  return std::string(h);
}

// Uses lstat, so a symlink counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The main clone's working tree behind candidate, when that clone's origin is repo on the
// farmer at base.
std::optional<std::string> serves(const std::string& candidate, const FarmerURL& base,
                                  std::string_view repo) {
  // A candidate is only a guess, so every failure here, be it no clone or no readable origin,
  // means "not this one" and the search goes on.
  auto clone = mainClone(candidate);
  if (!clone) return std::nullopt;
  auto loc = origin(*clone);
  if (!loc || !loc->base.sameHost(base) || !equalFold(loc->repo, repo)) {
    return std::nullopt;
  }
  // Returns the main clone rather than candidate: a worktree found under .worktrees leads back to
  // the clone it belongs to.
  return *clone;
}

// Gathers candidates in order of preference, then takes the first that serves() accepts. A path
// set in kelvane.clone.<repo> is tested like the others, so one that leads to another repo is
// passed over.
Result<std::string> cloneFor(const FarmerURL& base, const std::string& repo) {
  auto h = home();
  if (!h) return fail(h.error());
  std::vector<std::string> candidates = {"."};
  // git fails when the key is not set, which just means one candidate fewer.
  if (auto named = git({"config", "--get", "kelvane.clone." + repo}); named && !named->empty()) {
    candidates.push_back(*named);
  }
  // Zeroed so that globfree has valid fields to work on even if glob fails or matches nothing.
  glob_t g{};
  std::string pattern = *h + "/.worktrees/*/*";
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) candidates.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  candidates.push_back(*h + "/" + repo);
  // For repo "web" this adds $HOME/WEB after $HOME/web. Only ASCII letters are changed.
  std::string upper = repo;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  candidates.push_back(*h + "/" + upper);
  for (const auto& c : candidates) {
    if (auto clone = serves(c, base, repo)) return *clone;
  }
  return fail("no clone of " + repo +
              " found; run kelvane checkout from one, or name it with `git config --global "
              "kelvane.clone." +
              repo + " <path>`");
}

// Written to standard error because standard output carries nothing but the path, for use as in cd
// "$(kelvane checkout CI-1)".
void reportWorktree(std::string_view verb, const std::string& id, const std::string& branch,
                    const std::string& path) {
  if (branch == id) {
    std::cerr << "worktree " << verb << ' ' << id << " (" << path << ")\n";
  } else {
    std::cerr << "worktree " << verb << ' ' << id << " on " << branch << " (" << path << ")\n";
  }
}

// Runs the worktree's tree.setup command once; a failure is reported, not fatal.
void setupWorktree(const std::string& path) {
  // Read from inside the new worktree and run there by sh. The command's output is sent to
  // standard error, to keep it out of the path printed on standard output.
  auto cmd = git({"-C", path, "config", "--get", "tree.setup"});
  if (!cmd || cmd->empty()) return;
  ProcessResult r = runProcess(
      Context::background(), {.argv = {"sh", "-c", *cmd}, .dir = path, .outputFd = STDERR_FILENO});
  if (!r.ok()) std::cerr << "tree.setup: " << r.status.error().message() << '\n';
}

// Returns the path of the change's worktree, making it if needed. The steps build on each other:
// fetch the branch, add the worktree, link .env, then run the setup command, which can thus
// already read .env.
Result<std::string> worktreeFor(const std::string& clone, const std::string& id,
                                const std::string& branch) {
  auto dir = worktreesDir(clone);
  if (!dir) return fail(dir.error());
  std::string path = *dir + "/" + id;
  // An existing path is returned as it stands, with no fetch, link or setup, so work in it is left
  // alone and tree.setup runs only for a worktree created in this call.
  if (exists(path)) {
    reportWorktree("reused", id, branch, path);
    return path;
  }
  // Refs are named in full, so no branch name can be read as anything else.
  const std::string local = "refs/heads/" + branch;
  const std::string tracking = "refs/remotes/origin/" + branch;
  // For branch CI-1 the refspec is "+refs/heads/CI-1:refs/remotes/origin/CI-1". The plus lets the
  // tracking ref follow a branch whose history was rewritten; without it git would refuse that
  // update. Naming the target makes sure the ref used by --track below exists.
  if (auto st = git({"-C", clone, "fetch", "-q", "origin", "+" + local + ":" + tracking}); !st) {
    return fail(st.error());
  }
  Result<std::string> added;
  // Without a local branch, one is created at the fetched commit and set to track it. A local
  // branch that exists is checked out where it is, so commits not yet pushed are kept; -b would
  // fail on it.
  if (!git({"-C", clone, "rev-parse", "--verify", "-q", local})) {
    added = git({"-C", clone, "worktree", "add", "-q", "--track", "-b", branch, path, tracking});
  } else {
    added = git({"-C", clone, "worktree", "add", "-q", path, branch});
  }
  if (!added) return fail(added.error());
  std::string env = clone + "/.env";
  // A clone without .env is skipped silently. A failed link is only reported, since the worktree
  // itself is already there.
  if (exists(env) && ::symlink(env.c_str(), (path + "/.env").c_str()) != 0) {
    std::cerr << "linking .env: symlink " << env << " " << path
              << "/.env: " << std::error_code(errno, std::generic_category()).message() << '\n';
  }
  reportWorktree("created", id, branch, path);
  setupWorktree(path);
  return path;
}

// One line on standard error when worktrees of finished changes pile up in the clone. Only a
// hint: it asks the farmer once, briefly, and says nothing when that fails.
void hintPrune(const Client& client, const std::string& clone, const std::string& repo) {
  auto local = localChanges(clone, repo);
  if (!local) return;
  // A set, so a change listed more than once counts as one.
  std::set<std::string> withWorktree;
  for (const LocalChange& l : *local) {
    if (!l.worktree.empty()) withWorktree.insert(l.id);
  }
  // Finished changes are counted only among these, so with fewer than three worktrees the hint
  // can't apply and the request is spared.
  if (withWorktree.size() < kStaleWorktreesHint) return;
  // A copy, so the short timeout does not carry over to the caller's client.
  Client quick = client;
  quick.Timeout = std::chrono::seconds(2);
  auto changes = quick.call<std::vector<core::Change>>("GET", "/api/changes",
                                                       {{"repo", repo}, {"limit", "500"}});
  if (!changes) return;
  size_t stale = 0;
  for (const core::Change& c : *changes) {
    bool finished = c.Status == core::kChangeMerged || c.Status == core::kChangeClosed;
    if (finished && withWorktree.contains(c.ID)) stale++;
  }
  // With five worktrees of which two are finished nothing is printed; with three finished the hint
  // appears.
  if (stale >= kStaleWorktreesHint) {
    std::cerr << "hint: " << stale
              << " worktrees of merged or closed changes; `kelvane prune` removes them\n";
  }
}

}  // namespace

// Gets the change from the farmer, or creates it, then finds a clone of its repo and a worktree in
// that clone. Each step needs the result of the one before, and the first error ends the command.
Status checkout(const Args& args) {
  FlagSet flags("checkout");
  if (auto st = flags.parseCommand(args, kCheckoutHelp); !st) return st;
  if (flags.args().size() > 1) return fail("usage: kelvane checkout [ID]");
  auto s = newClient("");
  if (!s) return fail(s.error());
  Result<core::Change> c;
  if (!flags.args().empty()) {
    // Canonical before it becomes part of a request path.
    std::string id = canonicalID(flags.args()[0]);
    if (id.empty()) {
      return fail(flags.args()[0] + " is not a change id; name one, as in `kelvane show CI-1`");
    }
    c = s->client.call<core::Change>("GET", "/api/changes/" + id);
  } else {
    // Checked before the POST, since a new change needs a repo to belong to.
    if (s->repo.empty()) return fail("no repo; run kelvane checkout from a clone");
    c = s->client.call<core::Change>("POST", "/api/changes", {}, jsonObject({{"Repo", s->repo}}));
  }
  if (!c) return fail(c.error());
  if (c->Branch.empty()) return fail(c->ID + " has no branch to check out");
  // ID, repo and branch come from the farmer and end up in file paths and git arguments, so all
  // three are checked before the first such use. Keep these checks ahead of cloneFor and
  // worktreeFor.
  auto id = checkChangeID(c->ID);
  if (!id) return fail(id.error());
  if (auto st = checkSlug(c->Repo); !st) return st;
  if (auto st = checkBranch(c->Branch); !st) return st;
  // Looks for the change's own repo, not the current directory's: an ID given by the user may
  // belong to another one.
  auto clone = cloneFor(s->client.Base, c->Repo);
  if (!clone) return fail(clone.error());
  auto path = worktreeFor(*clone, *id, c->Branch);
  if (!path) return fail(path.error());
  // Flushed before the hint, which may wait for the farmer, so a reader of the path need not wait
  // too.
  std::cout << *path << '\n' << std::flush;
  hintPrune(s->client, *clone, c->Repo);
  return ok();
}

}  // namespace kelvane::client
