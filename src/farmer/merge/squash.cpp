/*
 * Runs the git commands of a squash merge, one run for each function, and turns their output and
 * exit codes into values and errors. mergedTree gives the tree that commitTree wraps in a commit;
 * both only write objects and move no ref in the repository. The two push functions change the
 * mirror alone, one forward and one back. Refs that become command arguments pass git::checkRef
 * first, whereas resolveCommits sends its names on standard input.
 */
#include "farmer/merge/squash.h"

#include <fmt/core.h>

#include "base/subprocess.h"
#include "base/text.h"
#include "farmer/refusal.h"
#include "git/runner.h"

namespace kelvane::farmer::merge {

const Error errConflicts("change conflicts with the base branch; rebase and push",
                         &kRefusal);

namespace {

Status checkRefs(std::initializer_list<std::string_view> refs) {
  for (std::string_view r : refs) {
    if (auto s = git::checkRef(r); !s) return s;
  }
  return {};
}

// Tells a commit's name in git's answer from a line such as "<name> missing". Only the 40
// lowercase hex digits of SHA-1 count, so a 64-digit SHA-256 name is no hash here.
bool isHash(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> revParse(const Context& ctx, const git::Git& git, std::string_view slug,
                             std::string_view ref) {
  if (auto s = git::checkRef(ref); !s) return fail(s.error());
  // The ^{commit} suffix follows an annotated tag to its commit and fails for a tree or a blob, so
  // the answer is a commit whatever kind of ref was asked for.
  auto out = git.runGit(ctx, slug, {"rev-parse", "--verify", std::string(ref) + "^{commit}"});
  if (!out) return fail(out.error());
  return std::string(trimSpace(*out));
}

Result<std::string> revParseTree(const Context& ctx, const git::Git& git, std::string_view slug,
                                 std::string_view commit) {
  if (auto s = git::checkRef(commit); !s) return fail(s.error());
  auto out = git.runGit(ctx, slug, {"rev-parse", "--verify", std::string(commit) + "^{tree}"});
  if (!out) return fail(out.error());
  return std::string(trimSpace(*out));
}

Result<std::vector<std::optional<std::string>>> resolveCommits(
    const Context& ctx, const git::Git& git, std::string_view slug,
    const std::vector<std::string>& refs) {
  std::string input;
  for (const auto& r : refs) {
    // One name per line: a newline inside one would be read as two.
    if (r.find('\n') != std::string::npos) return fail(fmt::format("bad ref {}", quote(r)));
    input += r + "^{commit}\n";
  }
  // git answers one line for each input line, in the same order, and a name it cannot find is an
  // answer and not a failed run. That is why a missing ref does not trip the check below.
  git::Output out =
      git.gitOutput(ctx, slug, {}, {"cat-file", "--batch-check=%(objectname)"}, input);
  if (!out.ok()) return fail(out.status.error());
  std::vector<std::optional<std::string>> commits;
  std::string_view text = out.text;
  for (size_t i = 0; i < refs.size(); ++i) {
    size_t nl = text.find('\n');
    // Answers are matched to refs by position alone, so a missing line must fail the call:
    // skipping it would give a ref its neighbour's commit.
    if (nl == std::string_view::npos) return fail("git cat-file: answered too few lines");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (isHash(line)) {
      commits.emplace_back(line);
    } else {
      commits.emplace_back();
    }
  }
  return commits;
}

Result<std::string> mergedTree(const Context& ctx, const git::Git& git, std::string_view slug,
                               std::string_view base, std::string_view head) {
  if (auto s = checkRefs({base, head}); !s) return fail("merging", s.error());
  git::Output out = git.gitOutput(
      ctx, slug, {}, {"merge-tree", "--write-tree", std::string(base), std::string(head)});
  if (!out.ok()) {
    // git merge-tree exits with 1 for conflicts and with other non-zero codes for real failures.
    // Only the first is the client's to mend, so only it becomes the refusal.
    if (exitCodeOf(out.status.error()) == 1) return fail(errConflicts);
    return fail("merging", out.status.error());
  }
  std::string_view text = trimSpace(out.text);
  if (text.empty()) return fail("merge-tree wrote no tree");
  // The tree's name is the first line; whatever git prints after it is dropped.
  return std::string(text.substr(0, text.find('\n')));
}

Result<std::string> commitTree(const Context& ctx, const git::Git& git, std::string_view slug,
                               std::string_view tree, std::string_view parent,
                               const accounts::GitIdentity& author, std::string_view message) {
  if (auto s = checkRefs({tree, parent}); !s) return fail("committing", s.error());
  const accounts::GitIdentity system = accounts::systemIdentity();
  // The identities go in through the environment, so the repository's own user settings play no
  // part. No ref names the new commit yet: until the caller makes one, git's garbage collection
  // may in time remove it.
  git::Output out = git.gitOutput(
      ctx, slug,
      {"GIT_AUTHOR_NAME=" + author.Name, "GIT_AUTHOR_EMAIL=" + author.Email,
       "GIT_COMMITTER_NAME=" + system.Name, "GIT_COMMITTER_EMAIL=" + system.Email},
      {"commit-tree", std::string(tree), "-p", std::string(parent), "-F", "-"}, message);
  if (!out.ok()) return fail("committing", out.status.error());
  return std::string(trimSpace(out.text));
}

Result<bool> hasMirrorRemote(const Context& ctx, const git::Git& git, std::string_view slug) {
  auto out = git.runGit(ctx, slug, {"remote"});
  if (!out) return fail(out.error());
  std::string_view text = *out;
  while (!text.empty()) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    size_t end = text.find_first_of(" \t\r\n");
    // Whole names are compared, so a remote called "mirror2" does not count. At the last name end
    // may be npos, and substr then takes the rest.
    if (text.substr(0, end) == "mirror") return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return false;
}

Status pushMirror(const Context& ctx, const git::Git& git, std::string_view slug,
                  std::string_view commit, std::string_view baseRef) {
  if (auto s = checkRefs({commit, baseRef}); !s) return s;
  // Without a leading "+" in the refspec git accepts only a fast-forward, so a mirror holding
  // commits of its own refuses the push. The source is a bare commit, from which git cannot tell
  // what kind of ref to create, so baseRef should be a full ref name.
  auto out = git.runGit(ctx, slug, {"push", "mirror", fmt::format("{}:{}", commit, baseRef)});
  if (!out) return fail(out.error());
  return {};
}

Status pushMirrorBack(const Context& ctx, const git::Git& git, std::string_view slug,
                      std::string_view commit, std::string_view to, std::string_view baseRef) {
  if (auto s = checkRefs({commit, to, baseRef}); !s) return s;
  // Moving back is no fast-forward and has to be forced, but the lease limits the force to a ref
  // still at commit. With the base moved from A to B, this sets A only while the mirror has B; if
  // C has landed there since, the push fails and C stays.
  auto out = git.runGit(ctx, slug,
                        {"push", fmt::format("--force-with-lease={}:{}", baseRef, commit), "mirror",
                         fmt::format("{}:{}", to, baseRef)});
  if (!out) return fail(out.error());
  return {};
}

}  // namespace kelvane::farmer::merge
