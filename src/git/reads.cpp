/*
 * Turns questions about a hosted repository into git subcommands and reads the answers from their
 * text and exit codes. blobContents runs cat-file twice, for sizes and then for content, and
 * parseBatchHeader reads the header lines of both replies. branchTip and hasCommit take exit
 * status 1 as a plain "no" and pass other failures on as errors. Where a caller's revision would
 * begin a git argument, checkRef sees it first.
 */
#include "git/reads.h"

#include "base/strconv.h"
#include "base/subprocess.h"
#include "base/text.h"

namespace kelvane::git {

namespace {

// Accepts 40 or 64 lowercase hex digits, the lengths of SHA-1 and SHA-256 names. A newline or
// space cannot pass, so one oid stays one request line.
bool isHash(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One header line of cat-file's batch output: "<oid> <type> <size>" or "<oid> missing".
struct BatchHeader {
  std::string type;
  size_t size = 0;
};
// The line must begin with the oid that was asked for, which catches a reply out of step with the
// requests. "<oid> blob 12" gives type "blob" and size 12; "<oid> missing" gives an empty type,
// which callers treat as not a blob.
Result<BatchHeader> parseBatchHeader(std::string_view line, std::string_view oid) {
  if (!line.starts_with(oid) || line.size() <= oid.size() || line[oid.size()] != ' ') {
    return fail("unexpected cat-file line " + quote(line));
  }
  line.remove_prefix(oid.size() + 1);
  if (line == "missing") return BatchHeader{};
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return fail("unexpected cat-file line " + quote(line));
  auto size = parseInt(line.substr(sp + 1));
  if (!size || *size < 0) return fail("unexpected cat-file line " + quote(line));
  return BatchHeader{.type = std::string(line.substr(0, sp)), .size = static_cast<size_t>(*size)};
}

}  // namespace

Result<std::vector<BlobContent>> blobContents(const Context& ctx, const Git& git,
                                              std::string_view slug,
                                              const std::vector<std::string>& oids,
                                              size_t maxSize) {
  std::vector<BlobContent> blobs;
  if (oids.empty()) return blobs;
  std::string input;
  for (const std::string& oid : oids) {
    // A line of its own each: nothing else may reach git's standard input.
    if (!isHash(oid)) return fail("bad object name " + quote(oid));
    input += oid + "\n";
    blobs.push_back(BlobContent{.oid = oid});
  }
  // git answers one line per request in input order, duplicates included, so the loop below pairs
  // replies with blobs by position.
  Output sizes = git.gitOutput(ctx, slug, {}, {"cat-file", "--batch-check"}, input);
  if (!sizes.ok()) return fail(sizes.status.error());
  std::string_view text = sizes.text;
  std::string wanted;
  for (BlobContent& b : blobs) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return fail("cat-file --batch-check: short answer");
    auto h = parseBatchHeader(text.substr(0, nl), b.oid);
    if (!h) return fail(h.error());
    text.remove_prefix(nl + 1);
    // A missing object and one of another type, such as a tree, both end here as not found,
    // without failing the call.
    b.found = h->type == "blob";
    if (!b.found) continue;
    b.size = h->size;
    // The limit is inclusive: with maxSize 100, a blob of 100 bytes is read and one of 101 is not.
    b.tooLarge = h->size > maxSize;
    if (!b.tooLarge) wanted += b.oid + "\n";
  }
  if (wanted.empty()) return blobs;
  Output contents = git.gitOutput(ctx, slug, {}, {"cat-file", "--batch"}, wanted);
  if (!contents.ok()) return fail(contents.status.error());
  text = contents.text;
  for (BlobContent& b : blobs) {
    // Skips the same blobs that were left out of wanted; otherwise the replies would be matched to
    // the wrong oids.
    if (!b.found || b.tooLarge) continue;
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return fail("cat-file --batch: short answer");
    auto h = parseBatchHeader(text.substr(0, nl), b.oid);
    if (!h) return fail(h.error());
    text.remove_prefix(nl + 1);
    // The object changed between the runs only if the repository lost it meanwhile.
    if (h->type != "blob" || h->size != b.size || text.size() < b.size + 1) {
      return fail("cat-file --batch: short answer");
    }
    b.content = std::string(text.substr(0, b.size));
    text.remove_prefix(b.size + 1);
  }
  return blobs;
}

Result<std::string> fileAtRef(const Context& ctx, const Git& git, std::string_view slug,
                              std::string_view revision, std::string_view path) {
  if (auto s = checkRef(revision); !s) return fail(s.error());
  return git.runGit(ctx, slug,
                    {"show", "--no-color", std::string(revision) + ":" + std::string(path)});
}

Result<std::optional<std::string>> branchTip(const Context& ctx, const Git& git,
                                             std::string_view slug, std::string_view branch) {
  Output out = git.gitOutput(ctx, slug, {},
                             {"rev-parse", "--verify", "-q", "refs/heads/" + std::string(branch)});
  if (out.ok()) return std::optional<std::string>(std::string(trimSpace(out.text)));
  // With --verify -q, a name that does not resolve exits with 1 and prints nothing.
  if (exitCodeOf(out.status.error()) == 1) return std::optional<std::string>();
  return fail(out.status.error());
}

Result<bool> hasCommit(const Context& ctx, const Git& git, std::string_view slug,
                       std::string_view commit) {
  if (auto s = checkRef(commit); !s) return fail(s.error());
  // The ^{commit} suffix makes git look the object up; a bare full hash would be echoed back even
  // if the repository lacked it.
  Output out = git.gitOutput(ctx, slug, {},
                             {"rev-parse", "--verify", "-q", std::string(commit) + "^{commit}"});
  if (out.ok()) return true;
  if (exitCodeOf(out.status.error()) == 1) return false;
  return fail(out.status.error());
}

Result<std::string> countCommits(const Context& ctx, const Git& git, std::string_view slug,
                                 std::string_view from, std::string_view to) {
  // Only from begins the argument; to follows the "..", so git cannot read it as an option.
  if (auto s = checkRef(from); !s) return fail(s.error());
  auto out =
      git.runGit(ctx, slug, {"rev-list", "--count", std::string(from) + ".." + std::string(to)});
  if (!out) return fail(out.error());
  return std::string(trimSpace(*out));
}

}  // namespace kelvane::git
