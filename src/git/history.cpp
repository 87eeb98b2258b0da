#include "git/history.h"

#include "base/subprocess.h"

namespace kelvane::git {

namespace {

Status checkRefs(std::initializer_list<std::string_view> refs) {
  for (std::string_view r : refs) {
    if (auto s = checkRef(r); !s) return s;
  }
  return {};
}

size_t countWords(std::string_view s) {
  size_t n = 0;
  bool inWord = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space && !inWord) n++;
    inWord = !space;
  }
  return n;
}

// "<sha> <committer date> <subject>"
CommitRef parseCommitRecord(std::string_view rec) {
  CommitRef c;
  size_t sp = rec.find(' ');
  c.SHA = std::string(rec.substr(0, sp));
  if (sp == std::string_view::npos) return c;
  rec.remove_prefix(sp + 1);
  sp = rec.find(' ');
  if (auto t = parseTime(rec.substr(0, sp))) c.CommittedAt = *t;
  if (sp != std::string_view::npos) c.Subject = std::string(rec.substr(sp + 1));
  return c;
}

}  // namespace

Result<std::vector<std::string>> changedFiles(const Context& ctx, const Git& git,
                                              std::string_view slug, std::string_view base,
                                              std::string_view commit) {
  if (auto s = checkRefs({base, commit}); !s) return fail(s.error());
  auto out = git.runGit(ctx, slug,
                        {"diff", "-z", "--name-only",
                         "refs/heads/" + std::string(base) + "..." + std::string(commit)});
  if (!out) return fail(out.error());
  return splitNul(*out);
}

Result<std::vector<std::string>> existingFiles(const Context& ctx, const Git& git,
                                               std::string_view slug, std::string_view revision,
                                               const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<std::string>{};
  if (auto s = checkRef(revision); !s) return fail(s.error());
  std::vector<std::string> args{"ls-tree", "-z", "-r", "--name-only", std::string(revision), "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  // Paths are names, never pathspec magic: a directory may be called ":(top)x".
  Output out = git.gitOutput(ctx, slug, {"GIT_LITERAL_PATHSPECS=1"}, args);
  if (!out.ok()) return fail(out.status.error());
  return splitNul(out.text);
}

Result<bool> isAncestor(const Context& ctx, const Git& git, std::string_view slug,
                        std::string_view a, std::string_view b) {
  if (auto s = checkRefs({a, b}); !s) return fail(s.error());
  Output out =
      git.gitOutput(ctx, slug, {}, {"merge-base", "--is-ancestor", std::string(a), std::string(b)});
  if (out.ok()) return true;
  if (exitCodeOf(out.status.error()) == 1) return false;
  return fail(out.status.error());
}

Result<std::vector<CommitRef>> commitLogN(const Context& ctx, const Git& git, std::string_view slug,
                                          std::string_view revision, int n) {
  if (auto s = checkRef(revision); !s) return fail(s.error());
  std::vector<std::string> args{"log", "-z", "--format=%H %cI %s"};
  if (n > 0) args.insert(args.end(), {"-n", std::to_string(n)});
  args.emplace_back(revision);
  auto out = git.runGit(ctx, slug, args);
  if (!out) return fail(out.error());
  std::vector<CommitRef> refs;
  for (const auto& rec : splitNul(*out)) refs.push_back(parseCommitRecord(rec));
  return refs;
}

Result<std::vector<CommitRef>> baseLog(const Context& ctx, const Git& git, std::string_view slug,
                                       int n) {
  return commitLogN(ctx, git, slug, "refs/heads/" + git.baseBranchFor(slug), n);
}

Result<std::string> soleCommitMessage(const Context& ctx, const Git& git, std::string_view slug,
                                      std::string_view base, std::string_view head) {
  if (auto s = checkRefs({base, head}); !s) return fail(s.error());
  auto ahead = git.runGit(
      ctx, slug,
      {"rev-list", "--max-count=2", std::string(head), "^refs/heads/" + std::string(base)});
  if (!ahead) return fail(ahead.error());
  if (countWords(*ahead) != 1) return std::string();
  return git.runGit(ctx, slug, {"log", "-1", "--format=%B", std::string(head)});
}

}  // namespace kelvane::git
