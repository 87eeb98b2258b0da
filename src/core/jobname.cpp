/*
 * Turns a Job into slash-separated text and back, and checks or escapes text before it is accepted
 * or shown. jobText joins the parts and lets cleanPath tidy the result, while parseJob cuts at the
 * first, second and last slash, which leaves any slashes between to the directory.
 */
#include "core/jobname.h"

#include <vector>

#include "base/text.h"
#include "base/unicode.h"

namespace kelvane::core {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  // Works as a stack of kept elements: "/a/./b/../c//" gives "/a/c". The views point into path.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view elem = path.substr(i, next - i);
    i = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes a named element but never another "..", so "a/../../b" gives "../b". At the
      // root there is nothing above, and it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Elements can cancel out completely, as in "a/..", which gives ".".
  return out.empty() ? "." : out;
}

bool isJobText(std::string_view text) {
  while (!text.empty()) {
    auto [r, size] = decodeRune(text);
    // kRuneError with size 1 marks a byte that does not decode. A U+FFFD really present in the
    // text takes three bytes and passes.
    if ((r == kRuneError && size == 1) || r < 0x20 || r == 0x7F) return false;
    text.remove_prefix(size);
  }
  return true;
}

std::string printableText(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    auto [r, size] = decodeRune(rest);
    if ((r == kRuneError && size == 1) || !isPrint(r)) {
      // One unprintable character switches the whole text to its quoted form; the cut takes off
      // the two quotes.
      std::string q = quote(text);
      return q.substr(1, q.size() - 2);
    }
    rest.remove_prefix(size);
  }
  return std::string(text);
}

std::string jobText(const Job& job) {
  std::string joined;
  // With Dir "/" the join gives "web/0a1b///test", which cleanPath reduces to "web/0a1b/test".
  for (const std::string* part : {&job.Repo, &job.SHA, &job.Dir, &job.Name}) {
    if (part->empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += *part;
  }
  // cleanPath would turn the empty text of an empty job into ".".
  return joined.empty() ? "" : cleanPath(joined);
}

Result<Job> parseJob(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail("bad job: no repo");
  Job job;
  job.Repo = text.substr(0, slash);
  // Lowered only for the test; job.Repo keeps the case it was given.
  if (!isSlug(asciiLower(job.Repo))) return fail("bad job: bad repo");
  std::string_view rest = text.substr(slash + 1);
  size_t second = rest.find('/');
  if (second == std::string_view::npos) return fail("bad job");
  job.SHA = rest.substr(0, second);
  for (char c : job.SHA) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return fail("bad job: non-hex char in commit hash");
  }
  // Keeping that slash means rfind finds one every time and the directory comes out rooted:
  // "/services/api/test" splits into "/services/api" and "test", and "/test" into "/" and "test".
  std::string_view tail = rest.substr(second);  // starts with the second slash
  size_t last = tail.rfind('/');
  job.Name = tail.substr(last + 1);
  std::string_view dir = tail.substr(0, last + 1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  job.Dir = dir.empty() ? "/" : std::string(dir);
  // Reached when the text ends in a slash.
  if (job.Name.empty()) return fail("bad job: no name");
  return job;
}

}  // namespace kelvane::core
