/*
 * Creates, configures, seeds and removes the bare git repositories that live under the git root,
 * one per slug. Creation makes the directory if needed, then writes the configuration, HEAD,
 * backup setting and hooks, so running it again on an existing repository brings those up to date.
 * Seeding comes after creation: it looks at the mirror and either fetches the base branch or, if
 * the mirror has no branches, makes an empty root commit. The outcome of a seeding is kept per
 * slug in a SeedErrors table guarded by a mutex.
 */
#include "farmer/repos/bare_repo.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/randid.h"
#include "base/text.h"
#include "core/records.h"
#include "log/log.h"

namespace kelvane::farmer::repos {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kZeroSHA = "0000000000000000000000000000000000000000";

Error sysError(int e) { return Error(std::error_code(e, std::generic_category()).message()); }

// mkdir -p with mode 0755 for every directory it makes.
Status makeDirs(const fs::path& dir) {
  // The path is built one part at a time: /a/b tries /, then /a, then /a/b, and a part that exists
  // already is passed over.
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysError(errno));
  }
  // mkdir reports EEXIST for a plain file as well, so the final path is checked to be a directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(sysError(errno));
  if (!S_ISDIR(st.st_mode)) return fail(sysError(ENOTDIR));
  return {};
}

Status writeAll(int fd, std::string_view data) {
  // write may take fewer bytes than asked, so the loop drops what was written and goes on with the
  // rest; a call interrupted by a signal is tried again.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string rootCommitMessage(std::string_view slug) {
  return fmt::format(
      "begin {}\n\nkelvane writes this commit when it registers a repo whose mirror has no\n"
      "history, so a change has a base branch to branch from and a squash\n"
      "merge has a parent. It carries no files.\n",
      slug);
}

}  // namespace

void SeedErrors::set(std::string_view slug, std::string text) {
  std::lock_guard lock(mu_);
  auto it = errs_.find(slug);
  if (it == errs_.end()) {
    errs_.emplace(std::string(slug), std::move(text));
  } else {
    it->second = std::move(text);
  }
}

void SeedErrors::remove(std::string_view slug) {
  std::lock_guard lock(mu_);
  auto it = errs_.find(slug);
  if (it != errs_.end()) errs_.erase(it);
}

// Returns a copy made under the lock, so the caller's text is unaffected by a later set or remove.
// An empty string stands for no recorded error.
std::string SeedErrors::get(std::string_view slug) const {
  std::lock_guard lock(mu_);
  auto it = errs_.find(slug);
  return it == errs_.end() ? std::string() : it->second;
}

// git_ is built from opts_, not from the moved-from parameter, so opts_ has to be declared before
// git_ in the class.
BareRepos::BareRepos(BareRepoOptions opts) : opts_(std::move(opts)), git_(opts_.gitRoot) {}

std::string BareRepos::credentialFile() const {
  if (!opts_.credFile.empty()) return opts_.credFile;
  return (fs::path(opts_.gitRoot) / ".github-credentials").string();
}

// True means the mode was changed by this call. A file that does not exist, or that group and
// others already have no rights to, gives false without an error.
Result<bool> BareRepos::secureCredentialFile() const {
  std::string path = credentialFile();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(fmt::format("reading {}", path), sysError(errno));
  }
  // The mask picks the group and other bits: 0640 leaves 040 and is changed to 0600, while 0400
  // leaves 0 and is not touched.
  if ((st.st_mode & 077) == 0) return false;
  if (::chmod(path.c_str(), 0600) != 0) {
    return fail(fmt::format("securing {}", path), sysError(errno));
  }
  return true;
}

// The slug becomes part of a path, so its form is checked before the directory is worked out.
Result<std::string> BareRepos::checkedDir(const RepoConfig& repo) const {
  if (!core::isSlug(repo.Slug)) return fail(fmt::format("bad repo slug {}", quote(repo.Slug)));
  return bareRepoDir(repo.Slug);
}

Status BareRepos::createBareRepo(const Context& ctx, const RepoConfig& repo) const {
  auto dir = checkedDir(repo);
  if (!dir) return fail(dir.error());
  return createBareRepoAt(ctx, repo, *dir);
}

Status BareRepos::createBareRepoAt(const Context& ctx, const RepoConfig& repo,
                                   const std::string& repoDir) const {
  const std::string* dir = &repoDir;
  const std::string branch = repo.baseBranch();
  // git in the directory itself, which need not be where the slug's repository lives yet.
  auto runIn = [&](const std::vector<std::string>& args) -> Result<std::string> {
    git::Output out = git::gitDir(ctx, *dir, {}, args);
    if (!out.ok()) return fail(out.status.error());
    return std::move(out.text);
  };
  // The branch name goes into git arguments, a refspec and config values below, so a bad one is
  // turned down before anything is created.
  if (auto s = git::checkRef(branch); !s) return s;

  struct stat st;
  if (::stat(dir->c_str(), &st) != 0) {
    // Creation follows a missing path and no other stat failure; an error such as denied access is
    // returned, because it does not show that the repository is absent.
    if (errno != ENOENT) return fail(fmt::format("reading {}", *dir), sysError(errno));
    if (auto s = makeDirs(opts_.gitRoot); !s) {
      return fail(fmt::format("making {}", opts_.gitRoot), s.error());
    }
    // Group-shared: git's HTTP backend writes pushes into it as a user of its own, in the
    // group of the git root.
    git::Output out = git::gitDir(ctx, opts_.gitRoot, {},
                                  {"init", "--bare", "--shared=group", "-b", branch, *dir});
    if (!out.ok()) return fail(fmt::format("creating {}", *dir), out.status.error());
  }

  const std::string mirror = mirrorURL(opts_.mirrorBase, repo);
  const std::pair<std::string, std::string> settings[] = {
      {"remote.origin.url", mirror},
      {"remote.origin.fetch", fmt::format("+refs/heads/{0}:refs/remotes/origin/{0}", branch)},
      {"http.receivepack", "true"},
      // git runs the helper through a shell: the path is one quoted word.
      {"credential.helper", "store --file " + shellQuote(credentialFile())},
      {"kelvane.protectedref", "refs/heads/" + branch},
  };
  // Setting a key that has one value replaces it, so a repeated call writes the current mirror,
  // branch and credential path over the old ones.
  for (const auto& [key, value] : settings) {
    auto r = runIn({"config", key, value});
    if (!r) return fail(fmt::format("configuring {}", key), r.error());
  }
  // `init -b` sets HEAD once; after the default branch changes, clones would check out
  // nothing.
  if (auto r = runIn({"symbolic-ref", "HEAD", "refs/heads/" + branch}); !r) {
    return fail(fmt::format("pointing HEAD at {}", branch), r.error());
  }

  if (repo.Backup == kBackupGithub) {
    if (auto r = runIn({"config", "remote.mirror.url", mirror}); !r) {
      return fail("configuring remote.mirror.url", r.error());
    }
  } else {
    // git config --get fails when the key is not set, so a failure here means there is nothing to
    // remove. Asking first matters because --unset on a missing key is an error too.
    auto had = runIn({"config", "--get", "remote.mirror.url"});
    if (had && !trimSpace(*had).empty()) {
      if (auto r = runIn({"config", "--unset", "remote.mirror.url"}); !r) {
        return fail("unsetting remote.mirror.url", r.error());
      }
    }
  }
  return installHooks(*dir);
}

Status BareRepos::installHooks(const std::string& repoDir) const {
  const fs::path hooks = fs::path(repoDir) / "hooks";
  if (::mkdir(hooks.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(fmt::format("installing {}", hooks.string()), sysError(errno));
  }
  // Each hook is written to a temporary file in the same directory and then renamed over its
  // target. The rename replaces the old hook in one step, so git does not find a half-written one.
  // If a later hook fails, those already renamed stay installed.
  for (const EmbeddedFile& f : hookFiles().files()) {
    const fs::path target = hooks / std::string(f.path);
    auto suffix = randomHex(8);
    if (!suffix) return fail(fmt::format("installing {}", target.string()), suffix.error());
    const fs::path tmp = hooks / fmt::format(".{}.{}", f.path, *suffix);
    // O_EXCL refuses a name that exists already, so two installs running at once cannot write into
    // the same temporary file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return fail(fmt::format("installing {}", target.string()), sysError(errno));
    Status s = writeAll(fd, f.data);
    if (!s) s = fail(fmt::format("installing {}", target.string()), s.error());
    // The mode open gave is narrowed by the umask.
    if (s && ::fchmod(fd, 0755) != 0) {
      s = fail(fmt::format("making {} executable", target.string()), sysError(errno));
    }
    // The descriptor is closed on the failure paths too, but a close error is reported only if
    // nothing failed before it, so the first cause is kept.
    if (::close(fd) != 0 && s) {
      s = fail(fmt::format("installing {}", target.string()), sysError(errno));
    }
    if (s && ::rename(tmp.c_str(), target.c_str()) != 0) {
      s = fail(fmt::format("installing {}", target.string()), sysError(errno));
    }
    if (!s) {
      ::unlink(tmp.c_str());
      return s;
    }
  }
  return {};
}

// Updates the same config key and HEAD that createBareRepoAt sets, for a repository that exists
// already. The two git calls are separate: if the second fails, the new protected ref remains
// while HEAD still names the old branch.
Status BareRepos::protectBranch(const Context& ctx, std::string_view slug,
                                std::string_view branch) const {
  if (!core::isSlug(slug)) return fail(fmt::format("bad repo slug {}", quote(slug)));
  if (auto s = git::checkRef(branch); !s) return s;
  const std::string ref = "refs/heads/" + std::string(branch);
  if (auto r = git_.runGit(ctx, slug, {"config", "kelvane.protectedref", ref}); !r) {
    return fail("configuring kelvane.protectedref", r.error());
  }
  if (auto r = git_.runGit(ctx, slug, {"symbolic-ref", "HEAD", ref}); !r) {
    return fail(fmt::format("pointing HEAD at {}", branch), r.error());
  }
  return {};
}

// Ready means that the base branch resolves, not merely that the directory exists. A bad slug or a
// failed stat counts as missing, and a failure of git itself counts as empty.
std::string_view BareRepos::repoState(const Context& ctx, const RepoConfig& repo) const {
  auto dir = checkedDir(repo);
  if (!dir) return core::kRepoMissing;
  struct stat st;
  if (::stat(dir->c_str(), &st) != 0) return core::kRepoMissing;
  auto r = git_.runGit(ctx, repo.Slug,
                       {"rev-parse", "--verify", "-q", "refs/heads/" + repo.baseBranch()});
  return r ? core::kRepoReady : core::kRepoEmpty;
}

Status BareRepos::fetchSeed(const Context& ctx, const RepoConfig& repo) {
  // These two origins are not seeded from a mirror, so the call succeeds without touching a
  // recorded error.
  if (repo.Origin == kOriginPush || repo.Origin == kOriginBootstrap) return {};
  // The old error is cleared before the attempt, so a reader does not see the last failure while a
  // new one is running.
  seedErrs_.remove(repo.Slug);
  Status s = seed(ctx, repo);
  recordSeed(repo.Slug, s);
  return s;
}

Status BareRepos::seed(const Context& ctx, const RepoConfig& repo) {
  // A base branch that is already there ends the seeding, which makes repeated calls harmless and
  // keeps the forced fetch below from overwriting local history.
  if (repoState(ctx, repo) == core::kRepoReady) return {};
  const std::string mirror = mirrorURL(opts_.mirrorBase, repo);
  const std::string branch = repo.baseBranch();
  // Without a terminal prompt, missing credentials fail instead of waiting forever.
  const std::vector<std::string> env = {"GIT_TERMINAL_PROMPT=0"};
  // Listing the heads first tells apart three cases that a plain fetch would blur: a mirror that
  // cannot be read, one with no branches, and one that lacks the base branch.
  git::Output ls = git_.gitOutput(ctx, repo.Slug, env, {"ls-remote", "--heads", "origin"});
  if (!ls.ok()) return fail(fmt::format("reading {}", mirror), ls.status.error());
  std::vector<std::string> heads = remoteHeads(ls.text);
  if (heads.empty()) return rootCommit(ctx, repo);
  if (std::find(heads.begin(), heads.end(), branch) == heads.end()) {
    return fail(fmt::format("{} has no {}, only {}", mirror, branch, someOf(heads)));
  }
  // The explicit refspec writes to refs/heads, where repoState looks, instead of
  // refs/remotes/origin as in the configured one.
  git::Output fetch = git_.gitOutput(
      ctx, repo.Slug, env,
      {"fetch", "--no-tags", "origin", fmt::format("+refs/heads/{0}:refs/heads/{0}", branch)});
  if (!fetch.ok()) {
    return fail(fmt::format("fetching {} from {}", branch, mirror), fetch.status.error());
  }
  return {};
}

Status BareRepos::rootCommit(const Context& ctx, const RepoConfig& repo) const {
  if (!core::isSlug(repo.Slug)) return fail(fmt::format("bad repo slug {}", quote(repo.Slug)));
  const std::string branch = repo.baseBranch();
  // Hashing /dev/null as a tree gives the empty tree, and -w stores it so that the commit below
  // has an object to point to.
  auto tree = git_.runGit(ctx, repo.Slug, {"hash-object", "-t", "tree", "-w", "/dev/null"});
  if (!tree) return fail("writing the empty tree", tree.error());
  // The identity is passed in the environment, so the commit does not depend on a user name or
  // email in git's configuration.
  const std::vector<std::string> identity = {
      fmt::format("GIT_AUTHOR_NAME={}", kSystemName),
      fmt::format("GIT_AUTHOR_EMAIL={}", kSystemEmail),
      fmt::format("GIT_COMMITTER_NAME={}", kSystemName),
      fmt::format("GIT_COMMITTER_EMAIL={}", kSystemEmail),
  };
  git::Output commit = git_.gitOutput(
      ctx, repo.Slug, identity,
      {"commit-tree", std::string(trimSpace(*tree)), "-m", rootCommitMessage(repo.Slug)});
  if (!commit.ok()) return fail("committing", commit.status.error());
  const std::string sha(trimSpace(commit.text));
  // The all-zero old value tells update-ref that the branch must not exist yet. If a push created
  // it in the meantime, the update fails and the pushed history stays.
  auto r = git_.runGit(ctx, repo.Slug,
                       {"update-ref", "refs/heads/" + branch, sha, std::string(kZeroSHA)});
  if (!r) return fail(fmt::format("pointing {} at the root commit", branch), r.error());
  log::printkv(ctx, "at", "rootCommit", "repo", repo.Slug, "sha", sha);
  return {};
}

void BareRepos::recordSeed(std::string_view slug, const Status& outcome) {
  if (outcome) {
    seedErrs_.remove(slug);
  } else {
    seedErrs_.set(slug, outcome.error().message());
  }
}

// The slug check comes before a recursive delete, so a malformed slug cannot choose the path. A
// directory that is already gone is not an error for remove_all.
Status BareRepos::removeBareRepo(std::string_view slug) const {
  if (!core::isSlug(slug)) return fail(fmt::format("bad repo slug {}", quote(slug)));
  const std::string dir = bareRepoDir(slug);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return fail(fmt::format("removing {}", dir), Error(ec.message()));
  return {};
}

// Takes the branch names from lines of an object id, a tab and a ref: a line ending in
// refs/heads/feature/x gives feature/x. Lines without a tab and refs outside refs/heads/ are
// skipped, and the last line needs no newline.
std::vector<std::string> remoteHeads(std::string_view lsRemote) {
  std::vector<std::string> out;
  while (!lsRemote.empty()) {
    size_t nl = lsRemote.find('\n');
    std::string_view line = trimSpace(lsRemote.substr(0, nl));
    lsRemote.remove_prefix(nl == std::string_view::npos ? lsRemote.size() : nl + 1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view ref = line.substr(tab + 1);
    if (ref.starts_with("refs/heads/")) out.emplace_back(ref.substr(11));
  }
  return out;
}

// Keeps an error message short: seven names print as the first five followed by " and 2 more",
// while five or fewer are listed in full.
std::string someOf(const std::vector<std::string>& names) {
  constexpr size_t kShown = 5;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; i++) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kShown) out += fmt::format(" and {} more", names.size() - kShown);
  return out;
}

}  // namespace kelvane::farmer::repos
