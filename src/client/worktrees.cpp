/*
 * Finds, inspects and removes the branches and linked worktrees that hold a repo's changes, by
 * running git and reading its output. localChanges joins two listings, local branches and
 * worktrees, on the branch name, and falls back on directory names for worktrees without a branch.
 * worktreeClean and removeLocalChange share one test for the .env link, so the link the first
 * overlooks is the one the second takes away. No state is kept between calls.
 */
#include "client/worktrees.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "base/text.h"
#include "client/change_arg.h"
#include "client/farmer_values.h"
#include "client/git_call.h"
#include "core/changeid.h"

namespace kelvane::client {

namespace {

namespace fs = std::filesystem;

// The change ID canonical, when text names a change of repo.
std::optional<std::string> changeOf(std::string_view text, std::string_view repo) {
  // parseChangeID lower-cases the repo, so repo is lowered too before comparing. Building the ID
  // again from the number folds the spellings together: web-1f and WEB-01F both come out as
  // WEB-1F.
  auto ref = core::parseChangeID(text);
  if (!ref || ref->Repo != asciiLower(repo)) return std::nullopt;
  return core::changeID(ref->Repo, ref->Num);
}

// NUL-separated fields, the empty ones (record ends) kept.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // "a\0\0b\0" gives "a", "" and "b"; text after the last NUL counts as a field too. The views
  // point into s, so git's output has to outlive them.
  while (!s.empty()) {
    size_t z = s.find('\0');
    out.push_back(s.substr(0, z));
    if (z == std::string_view::npos) break;
    s.remove_prefix(z + 1);
  }
  return out;
}

struct Worktree {
  std::string path, branch;  // branch without refs/heads/; "" when detached
};

// `git worktree list`: the main worktree first.
Result<std::vector<Worktree>> worktrees(const std::string& clone) {
  GitOutcome o = runGit({.args = {"-C", clone, "worktree", "list", "--porcelain", "-z"}});
  if (!o.status) return fail(o.status.error());
  std::vector<Worktree> out;
  for (std::string_view f : fields(o.out)) {
    // A "worktree " field opens a record, and the fields after it describe that same worktree,
    // hence out.back() below. The 9 and 18 are the lengths of the prefixes cut off.
    if (f.starts_with("worktree ")) {
      out.push_back({.path = std::string(f.substr(9))});
    } else if (f.starts_with("branch refs/heads/") && !out.empty()) {
      out.back().branch = std::string(f.substr(18));
    }
  }
  return out;
}

// The .env link checkout made in the worktree, to the clone's own.
bool ourEnvLink(const std::string& worktree, const std::string& clone) {
  std::error_code ec;
  fs::path link = fs::path(worktree) / ".env";
  // symlink_status looks at the link itself, so a link whose target is gone still counts, while a
  // regular .env file does not.
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return false;
  // The stored target is compared as a path, not resolved: another link that reaches the same file
  // by a different route is not ours.
  return fs::read_symlink(link, ec) == fs::path(clone) / ".env" && !ec;
}

}  // namespace

Result<std::string> mainClone(const std::string& dir) {
  auto common = git({"-C", dir, "rev-parse", "--git-common-dir"});
  if (!common) return fail(common.error());
  if (common->empty()) return fail("git rev-parse --git-common-dir: no answer");
  fs::path d(*common);
  // With -C git may answer relative to dir, such as ".git". Made absolute without this join, that
  // would resolve against the process's own directory.
  if (d.is_relative()) d = fs::path(dir) / d;
  std::error_code ec;
  d = fs::absolute(d, ec).lexically_normal();
  if (ec) return fail("finding the clone of " + dir + ": " + ec.message());
  // "/src/web/.git/" has an empty filename, and its parent_path is "/src/web/.git"; without this
  // step the return below would give the .git directory instead of /src/web.
  if (!d.has_filename()) d = d.parent_path();  // a trailing slash
  return d.parent_path().string();
}

// The clone path must not end in a slash, or its base name is empty; mainClone's result fits.
// Clones with the same base name share one directory.
Result<std::string> worktreesDir(const std::string& clone) {
  const char* h = ::getenv("HOME");
  if (h == nullptr || *h == '\0') return fail("$HOME is not defined");
  return std::string(h) + "/.worktrees/" + fs::path(clone).filename().string();
}

Result<std::vector<LocalChange>> localChanges(const std::string& clone, std::string_view repo) {
  auto refs = git({"-C", clone, "for-each-ref", "--format=%(refname)", "refs/heads/"});
  if (!refs) return fail(refs.error());
  auto trees = worktrees(clone);
  if (!trees) return fail(trees.error());
  auto ours = worktreesDir(clone);
  if (!ours) return fail(ours.error());

  // The map also sets the order of the result. Its key is the branch, not the ID, so web-1f and
  // WEB-1F stay two entries for one change.
  std::map<std::string, LocalChange> byBranch;  // branch name -> change
  std::string_view rest = *refs;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view ref = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    if (!ref.starts_with("refs/heads/")) continue;
    std::string branch(ref.substr(11));
    // A branch git would read as an option is nothing a command here passes to it.
    if (branch.empty() || branch.front() == '-') continue;
    if (auto id = changeOf(branch, repo)) byBranch[branch] = {.id = *id, .branch = branch};
  }
  std::vector<LocalChange> detached;
  for (size_t i = 0; i < trees->size(); i++) {
    const Worktree& t = (*trees)[i];
    // A detached worktree has no branch to look up and goes on to the directory test below.
    auto it = t.branch.empty() ? byBranch.end() : byBranch.find(t.branch);
    if (it != byBranch.end()) {
      // Git lists the main worktree first, so index 0 is the clone itself. It is only flagged,
      // which keeps its path out of the worktree field that removeLocalChange acts on.
      if (i == 0) {
        it->second.inMainClone = true;
      } else {
        it->second.worktree = t.path;
      }
      continue;
    }
    // A worktree checkout made whose head was detached since.
    fs::path p(t.path);
    // A worktree on a change's branch counts wherever it lies. A detached one has only its
    // directory name to go by, so it must sit directly in checkout's directory.
    if (i == 0 || !t.branch.empty() || p.parent_path() != fs::path(*ours)) continue;
    // If the change's branch still exists, the change is listed twice: once with the branch and
    // once with this worktree.
    if (auto id = changeOf(p.filename().string(), repo)) {
      detached.push_back({.id = *id, .worktree = t.path});
    }
  }
  std::vector<LocalChange> out;
  for (auto& [branch, c] : byBranch) out.push_back(std::move(c));
  out.insert(out.end(), detached.begin(), detached.end());
  return out;
}

Result<bool> worktreeClean(const std::string& worktree, const std::string& clone) {
  GitOutcome o =
      runGit({.args = {"-C", worktree, "status", "--porcelain", "-z", "--untracked-files=normal"}});
  if (!o.status) return fail(o.status.error());
  // Looked up once before the loop: only an untracked .env that is our link may be passed over. A
  // tracked .env with changes has another status code and still counts.
  bool envLink = ourEnvLink(worktree, clone);
  for (std::string_view f : fields(o.out)) {
    if (f.empty()) continue;
    if (envLink && f == "?? .env") continue;
    // The first other entry settles it, so the extra path field that -z adds after a rename needs
    // no parsing.
    return false;
  }
  return true;
}

bool onFarmer(const std::string& clone, const std::string& rev, std::string_view head) {
  // The suffix ^{commit} peels a tag to its commit and rejects anything else. A rev that does not
  // resolve gives false, the answer that claims nothing.
  auto tip = git({"-C", clone, "rev-parse", "--verify", "-q", rev + "^{commit}"});
  if (!tip || tip->empty()) return false;
  if (checkCommit(head)) {
    if (*tip == head) return true;
    // Git answers through its exit status. A failure, be it a plain no or a head this clone has
    // not fetched, leaves the question to the remote-tracking refs below.
    GitOutcome o =
        runGit({.args = {"-C", clone, "merge-base", "--is-ancestor", *tip, std::string(head)}});
    if (o.status) return true;
  }
  // One containing ref is enough, so git may stop at the first; any output means yes.
  auto remote = git({"-C", clone, "for-each-ref", "--count=1", "--contains", *tip,
                     "--format=%(refname)", "refs/remotes/"});
  return remote && !remote->empty();
}

Status removeLocalChange(const std::string& clone, const LocalChange& change) {
  // The worktree goes first, because git refuses to delete a branch that is checked out in one.
  if (!change.worktree.empty()) {
    std::string env = change.worktree + "/.env";
    // Remembered before the unlink, since afterwards nothing tells whether the link was there to
    // be put back.
    bool relink = ourEnvLink(change.worktree, clone);
    if (relink && ::unlink(env.c_str()) != 0) {
      return fail("removing " + env + ": " +
                  std::error_code(errno, std::generic_category()).message());
    }
    // Without --force git refuses a worktree that holds anything it would lose.
    GitOutcome o = runGit({.args = {"-C", clone, "worktree", "remove", change.worktree}});
    if (!o.status) {
      // The worktree stays, so it gets its link back. A failure here is ignored in favour of git's
      // error, which tells why the removal stopped.
      if (relink) (void)::symlink((clone + "/.env").c_str(), env.c_str());
      return fail(o.status.error());
    }
  }
  if (!change.branch.empty()) {
    // -D deletes the branch even when it is unmerged, so the caller must have settled beforehand
    // that its commits may go. If this fails, the worktree is already gone.
    if (auto st = git({"-C", clone, "branch", "-D", change.branch}); !st) return fail(st.error());
  }
  return ok();
}

}  // namespace kelvane::client
