// What a change, a commit or a deploy contains, as the pages show it: the commits of a change
// and, per file, the unified diff with its counts of added and removed lines. Read-only git
// through the runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "git/git.h"
#include "git/history.h"

namespace kelvane::git {

// One file of a diff, in git's order.
struct CommitFile {
  std::string Filename{};  // for a rename or copy, the new path
  int64_t Additions = 0;
  int64_t Deletions = 0;
  std::string Patch{};  // the diff body from its first hunk header on, or a placeholder

  bool operator==(const CommitFile&) const = default;
};

// A body longer than this is shown as kDiffTooLarge; its counts still describe the real diff.
inline constexpr size_t kMaxPatchBody = 128 * 1024;
inline constexpr std::string_view kBinaryFile = "(binary file)\n";
inline constexpr std::string_view kNoTextualDiff = "(no textual diff)\n";
inline constexpr std::string_view kDiffTooLarge = "(diff too large to display)\n";

// The files of a revision range (anything git accepts: "refs/heads/main...<head>" for a
// change, "<sha>^..<sha>" for one commit, "<a>..<b>" for a deploy) with their patches and
// counts. Two git runs; an empty range runs only the first.
Result<std::vector<CommitFile>> diffRange(const Context& ctx, const Git& git, std::string_view slug,
                                          std::string_view range);

// The file names of `git diff --raw -z` output, the new path for a rename or copy. Fails with
// "bad raw diff record %q" or "raw diff record %q has no path".
Result<std::vector<std::string>> rawNames(std::string_view raw);

// The per-file patches of `git diff` output, each from its "diff --git " line to just before
// the next (final line break included). Views into text.
std::vector<std::string_view> splitPatches(std::string_view text);

// The patch from its first hunk header on; without hunks, kBinaryFile for a binary file and
// kNoTextualDiff otherwise (a pure rename, a mode change).
std::string_view patchBody(std::string_view patch);

struct LineCounts {
  int64_t additions = 0;
  int64_t deletions = 0;
  bool operator==(const LineCounts&) const = default;
};

// The lines a body adds and removes, read from its hunks: each hunk header says how many old
// and new lines follow, so a removed line "-- x" (which reads "--- x") or an added "++i"
// ("+++i") counts like any other. Lines outside a hunk count for nothing.
LineCounts countLines(std::string_view body);

// The commits of the change's head that its repo's base branch lacks, newest first; none
// when the change has no head.
Result<std::vector<CommitRef>> changeCommits(const Context& ctx, const Git& git,
                                             const core::Change& change);

struct CommitMessage {
  std::string Author{};   // the author's name
  std::string Message{};  // the raw message, as git prints it
};

// The author's name and raw message of one commit.
Result<CommitMessage> commitMessage(const Context& ctx, const Git& git, std::string_view slug,
                                    std::string_view commit);

// Whether text may name a commit in a page address: 7 to 40 lower-case hexadecimal digits.
bool okCommitRef(std::string_view text);

}  // namespace kelvane::git
