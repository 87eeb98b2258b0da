/*
 * Turns git's diff and log output into per-file patches, line counts and commit records. A range
 * is diffed twice: a raw run gives exact file names, a second run gives the text, and the two are
 * joined by position, so both must use the same options for finding files. The text is cut into
 * patches, each patch is reduced to its body, and the body is counted before it may be replaced by
 * a placeholder. The parsing helpers work on views into git's output, which must outlive them.
 */
#include "git/diff.h"

#include <fmt/core.h>

#include <charconv>
#include <optional>

#include "base/text.h"

namespace kelvane::git {

namespace {

// What an operator's git configuration could change about the text parsed here is switched
// off: colours, external diff drivers, text conversion.
const std::vector<std::string> kDiffOptions = {"--no-color", "--no-ext-diff", "--no-textconv"};

// The number at the start of s, moving s past it; nullopt when there is none.
std::optional<int64_t> leadingNumber(std::string_view& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a minus sign, hence the test for negative values; a number too large for
  // int64_t fails through ec. On failure s stays where it was.
  if (ec != std::errc() || v < 0) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return v;
}

// "<start>[,<count>]" after its sign; the count, 1 when omitted.
std::optional<int64_t> rangeCount(std::string_view& s) {
  // The start line is read just to step over it: "12,5" gives 5, "12" gives 1 and "0,0" gives 0.
  if (!leadingNumber(s)) return std::nullopt;
  if (!s.starts_with(',')) return 1;
  s.remove_prefix(1);
  return leadingNumber(s);
}

// The old and new line counts of a hunk header "@@ -a[,b] +c[,d] @@...".
bool parseHunkHeader(std::string_view line, int64_t& oldLines, int64_t& newLines) {
  // "@@ -10,3 +12,4 @@" sets 3 and 4. The outputs are written only after the whole header has
  // matched.
  if (!line.starts_with("@@ -")) return false;
  line.remove_prefix(4);
  auto o = rangeCount(line);
  if (!o || !line.starts_with(" +")) return false;
  line.remove_prefix(2);
  auto n = rangeCount(line);
  if (!n || !line.starts_with(" @@")) return false;
  oldLines = *o;
  newLines = *n;
  return true;
}

}  // namespace

Result<std::vector<std::string>> rawNames(std::string_view raw) {
  std::vector<std::string> pieces = splitNul(raw);
  std::vector<std::string> names;
  for (size_t i = 0; i < pieces.size();) {
    const std::string& rec = pieces[i];
    if (!rec.starts_with(':')) return fail(fmt::format("bad raw diff record {}", quote(rec)));
    size_t sp = rec.rfind(' ');
    std::string_view status =
        sp == std::string::npos ? std::string_view(rec) : std::string_view(rec).substr(sp + 1);
    // A rename or copy record is followed by the old path and then the new one. For the pieces
    // ":... R100", "old", "new" at i = 0, paths is 2, "new" is kept and i moves on to 3.
    size_t paths = status.starts_with('R') || status.starts_with('C') ? 2 : 1;
    if (i + paths >= pieces.size()) {
      return fail(fmt::format("raw diff record {} has no path", quote(rec)));
    }
    names.push_back(pieces[i + paths]);
    i += paths + 1;
  }
  return names;
}

std::vector<std::string_view> splitPatches(std::string_view text) {
  constexpr std::string_view kStart = "diff --git ";
  std::vector<std::string_view> patches;
  size_t start = 0;
  if (!text.starts_with(kStart)) {
    // Lines of file content carry a leading space, plus or minus in a diff, so this text right
    // after a line break starts a new file. The line break itself stays with the patch before it.
    size_t at = text.find("\ndiff --git ");
    if (at == std::string_view::npos) return patches;
    start = at + 1;
  }
  while (start < text.size()) {
    size_t next = text.find("\ndiff --git ", start);
    size_t end = next == std::string_view::npos ? text.size() : next + 1;
    patches.push_back(text.substr(start, end - start));
    start = end;
  }
  return patches;
}

std::string_view patchBody(std::string_view patch) {
  // The first line of a patch is its "diff --git" line, so a hunk header has a line break before
  // it. Content lines cannot match, because their first character is the diff sign.
  size_t at = patch.find("\n@@");
  if (at != std::string_view::npos) return patch.substr(at + 1);
  if (patch.find("\nBinary files ") != std::string_view::npos) return kBinaryFile;
  return kNoTextualDiff;
}

LineCounts countLines(std::string_view body) {
  LineCounts c;
  int64_t oldLeft = 0, newLeft = 0;  // lines the current hunk still has on each side
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    if (oldLeft > 0 || newLeft > 0) {
      // An empty line inside a hunk is taken as an empty context line that lost its leading space.
      char kind = line.empty() ? ' ' : line[0];
      // The counters decide what a line is, not its look. After "@@ -1,2 +1 @@" the lines "--- x"
      // and " y" give one deletion and then use up one line on each side, leaving both counters at
      // zero.
      if (kind == '+' && newLeft > 0) {
        c.additions++;
        newLeft--;
        continue;
      }
      if (kind == '-' && oldLeft > 0) {
        c.deletions++;
        oldLeft--;
        continue;
      }
      if (kind == ' ' && oldLeft > 0 && newLeft > 0) {
        oldLeft--;
        newLeft--;
        continue;
      }
      // The marker belongs to the line above it and uses up no line of either side.
      if (kind == '\\') continue;  // "\ No newline at end of file"
      // The hunk ended early: what follows is read afresh.
      oldLeft = newLeft = 0;
    }
    if (line.starts_with('\\')) continue;
    if (!parseHunkHeader(line, oldLeft, newLeft)) oldLeft = newLeft = 0;
  }
  return c;
}

Result<std::vector<CommitFile>> diffRange(const Context& ctx, const Git& git, std::string_view slug,
                                          std::string_view range) {
  if (auto s = checkRef(range); !s) return fail(s.error());
  std::vector<std::string> args{"diff"};
  args.insert(args.end(), kDiffOptions.begin(), kDiffOptions.end());
  // With -z git ends names with NUL and does not quote them, so names with spaces, tabs or line
  // breaks arrive unchanged.
  args.insert(args.end(), {"--raw", "-z", "--find-renames", std::string(range)});
  auto raw = git.runGit(ctx, slug, args);
  if (!raw) return fail(raw.error());
  auto names = rawNames(*raw);
  if (!names) return fail(names.error());
  if (names->empty()) return std::vector<CommitFile>{};

  args = {"diff"};
  args.insert(args.end(), kDiffOptions.begin(), kDiffOptions.end());
  // Rename detection must match the first run; otherwise a renamed file could be one record there
  // and two patches here.
  args.insert(args.end(), {"--find-renames", std::string(range)});
  auto text = git.runGit(ctx, slug, args);
  if (!text) return fail(text.error());
  std::vector<std::string_view> patches = splitPatches(*text);
  // Names and patches are paired by index alone, so differing counts fail the call rather than put
  // a patch under the wrong name.
  if (patches.size() != names->size()) {
    return fail(
        fmt::format("git diff {}: {} files, {} patches", range, names->size(), patches.size()));
  }
  std::vector<CommitFile> files;
  files.reserve(names->size());
  for (size_t i = 0; i < patches.size(); i++) {
    std::string_view body = patchBody(patches[i]);
    // Counting comes before the swap below, so an oversized diff keeps its real numbers. A body of
    // exactly kMaxPatchBody bytes is still shown.
    LineCounts n = countLines(body);
    if (body.size() > kMaxPatchBody) body = kDiffTooLarge;
    files.push_back({std::move((*names)[i]), n.additions, n.deletions, std::string(body)});
  }
  return files;
}

Result<std::vector<CommitRef>> changeCommits(const Context& ctx, const Git& git,
                                             const core::Change& change) {
  if (change.Head.empty()) return std::vector<CommitRef>{};
  // The two-dot range leaves out what the base branch already reaches, and the final 0 means no
  // limit on the number of commits.
  return commitLogN(ctx, git, change.Repo,
                    "refs/heads/" + git.baseBranchFor(change.Repo) + ".." + change.Head, 0);
}

Result<CommitMessage> commitMessage(const Context& ctx, const Git& git, std::string_view slug,
                                    std::string_view commit) {
  if (auto s = checkRef(commit); !s) return fail(s.error());
  // %x00 puts a NUL between name and message, so spaces or line breaks in either do not disturb
  // the split.
  auto out =
      git.runGit(ctx, slug, {"log", "--no-color", "-1", "--format=%an%x00%B", std::string(commit)});
  if (!out) return fail(out.error());
  size_t nul = out->find('\0');
  if (nul == std::string::npos) return CommitMessage{std::move(*out), {}};
  return CommitMessage{out->substr(0, nul), out->substr(nul + 1)};
}

bool okCommitRef(std::string_view text) {
  // This checks the form alone; whether such a commit exists is for git to answer.
  if (text.size() < 7 || text.size() > 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kelvane::git
