/*
 * Answers questions about a repository's history and trees by running git and parsing
 * NUL-separated output. Revisions are checked before they go on a command line, and a failed run
 * or a malformed tree record becomes the caller's error. Tree lookups choose between naming the
 * paths to git and filtering a full listing here, and existingFiles is the same lookup reduced to
 * its paths. The base log and the log of a range share one commit parser.
 */
#include "git/history.h"

#include <unordered_set>

#include "base/subprocess.h"
#include "base/text.h"

namespace kelvane::git {

namespace {

// Stops at the first ref that fails and returns its error; an empty Status means that they passed.
Status checkRefs(std::initializer_list<std::string_view> refs) {
  for (std::string_view r : refs) {
    if (auto s = checkRef(r); !s) return s;
  }
  return {};
}

// Counts the places where a word begins, so runs of spaces and a final line break add nothing:
// "a\nb\n" gives 2.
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
  // Without a space sp is npos and substr takes the whole record as the hash.
  c.SHA = std::string(rec.substr(0, sp));
  if (sp == std::string_view::npos) return c;
  rec.remove_prefix(sp + 1);
  sp = rec.find(' ');
  // A date that does not parse leaves CommittedAt at its default, and the subject is still read.
  // The subject comes last in the format, so it may contain spaces.
  if (auto t = parseTime(rec.substr(0, sp))) c.CommittedAt = *t;
  if (sp != std::string_view::npos) c.Subject = std::string(rec.substr(sp + 1));
  return c;
}

// Paths asked for by name on git's command line: up to this many, of this many bytes in all.
// Past either, the whole tree is listed instead (git matches every entry against every name,
// and the command line has a limit).
constexpr size_t kMaxNamedPaths = 256;
constexpr size_t kMaxNamedBytes = 64 * 1024;

// A path git takes as a name of its own: no empty, "." or ".." element, which git's pathspec
// handling would resolve or refuse.
bool plainPath(std::string_view p) {
  if (p.empty()) return false;
  // The bound includes p.size() so that a trailing slash is noticed: for "a/" the second round
  // starts at i = 2, finds an empty element and refuses the path. For "a/b" i ends at 4 and the
  // loop stops.
  for (size_t i = 0; i <= p.size();) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view elem = p.substr(i, slash - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = slash + 1;
  }
  return true;
}

bool namedAsArguments(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxNamedPaths) return false;
  size_t bytes = 0;
  for (const std::string& p : paths) {
    // A single path that is not plain sends the whole request to the full listing.
    if (!plainPath(p)) return false;
    // The extra byte is the NUL that ends each argument on a command line.
    bytes += p.size() + 1;
  }
  return bytes <= kMaxNamedBytes;
}

// "<mode> SP <type> SP <oid> TAB <path>"
Result<TreeEntry> parseTreeEntry(std::string_view rec) {
  size_t tab = rec.find('\t');
  size_t sp1 = rec.find(' ');
  // When there is no first space, sp1 is npos and is passed on, so the check below needs to test
  // sp2 alone.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : rec.find(' ', sp1 + 1);
  // Both spaces must come before the first tab, since a path may contain spaces itself: "100644
  // blob <oid>", a tab and "a b.txt" gives the path "a b.txt". Later tabs also stay in the path.
  if (tab == std::string_view::npos || sp2 == std::string_view::npos || sp2 > tab) {
    return fail("unexpected ls-tree line " + quote(rec));
  }
  return TreeEntry{.mode = std::string(rec.substr(0, sp1)),
                   .type = std::string(rec.substr(sp1 + 1, sp2 - sp1 - 1)),
                   .oid = std::string(rec.substr(sp2 + 1, tab - sp2 - 1)),
                   .path = std::string(rec.substr(tab + 1))};
}

// Whether path is one of wanted or lies under one.
bool wantedPath(std::string_view path, const std::unordered_set<std::string_view>& wanted) {
  if (wanted.contains(path)) return true;
  // Climbs through the parent directories: "a/b/c" tries "a/b" and then "a". The test slash > 0
  // also keeps slash - 1 from wrapping round to npos, which would start the search at the end
  // again.
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (wanted.contains(path.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> changedFiles(const Context& ctx, const Git& git,
                                              std::string_view slug, std::string_view base,
                                              std::string_view commit) {
  if (auto s = checkRefs({base, commit}); !s) return fail(s.error());
  // With -z names come unquoted and separated by NUL, as splitNul needs them.
  auto out = git.runGit(ctx, slug,
                        {"diff", "-z", "--name-only",
                         "refs/heads/" + std::string(base) + "..." + std::string(commit)});
  if (!out) return fail(out.error());
  return splitNul(*out);
}

Result<std::vector<std::string>> existingFiles(const Context& ctx, const Git& git,
                                               std::string_view slug, std::string_view revision,
                                               const std::vector<std::string>& paths) {
  auto entries = treeEntries(ctx, git, slug, revision, paths);
  if (!entries) return fail(entries.error());
  std::vector<std::string> files;
  files.reserve(entries->size());
  // The entry's type is not looked at, so a gitlink's path is returned along with those of files.
  for (TreeEntry& e : *entries) files.push_back(std::move(e.path));
  return files;
}

Result<std::vector<TreeEntry>> treeEntries(const Context& ctx, const Git& git,
                                           std::string_view slug, std::string_view revision,
                                           const std::vector<std::string>& paths) {
  // This return is needed for more than speed: an empty list would pass as named, and ls-tree
  // without names lists the whole tree, so each entry would be returned.
  if (paths.empty()) return std::vector<TreeEntry>{};
  if (auto s = checkRef(revision); !s) return fail(s.error());
  // With -r git lists the files below a directory rather than the directory itself, which is why a
  // wanted directory has to match as a parent in the filter below.
  std::vector<std::string> args{"ls-tree", "-z", "-r", std::string(revision)};
  const bool named = namedAsArguments(paths);
  if (named) {
    args.emplace_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
  }
  // Paths are names, never pathspec magic: a directory may be called ":(top)x".
  Output out = git.gitOutput(ctx, slug, {"GIT_LITERAL_PATHSPECS=1"}, args);
  if (!out.ok()) return fail(out.status.error());
  // The set holds views into the caller's paths, which stay alive and unchanged during the call.
  const std::unordered_set<std::string_view> wanted(paths.begin(), paths.end());
  std::vector<TreeEntry> entries;
  for (const std::string& rec : splitNul(out.text)) {
    auto e = parseTreeEntry(rec);
    if (!e) return fail(e.error());
    // Asked by name, git already kept only these.
    if (named || wantedPath(e->path, wanted)) entries.push_back(std::move(*e));
  }
  return entries;
}

Result<bool> isAncestor(const Context& ctx, const Git& git, std::string_view slug,
                        std::string_view a, std::string_view b) {
  if (auto s = checkRefs({a, b}); !s) return fail(s.error());
  Output out =
      git.gitOutput(ctx, slug, {}, {"merge-base", "--is-ancestor", std::string(a), std::string(b)});
  if (out.ok()) return true;
  // git exits with 0 for yes and 1 for no. Another failure, such as an unknown commit, is passed
  // on as an error and must not be read as "no".
  if (exitCodeOf(out.status.error()) == 1) return false;
  return fail(out.status.error());
}

Result<std::vector<CommitRef>> commitLogN(const Context& ctx, const Git& git, std::string_view slug,
                                          std::string_view revision, int n) {
  if (auto s = checkRef(revision); !s) return fail(s.error());
  // Records are split at NUL, and the hash and date contain no spaces, so parseCommitRecord can
  // cut at the first two.
  std::vector<std::string> args{"log", "-z", "--format=%H %cI %s"};
  // Zero or a negative n adds no option, and the whole history of the revision is returned.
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
  // rev-list prints one hash on each line, so the word count is the commit count. Zero, when head
  // is already in the base branch, gives an empty message just as two does.
  if (countWords(*ahead) != 1) return std::string();
  return git.runGit(ctx, slug, {"log", "-1", "--format=%B", std::string(head)});
}

}  // namespace kelvane::git
