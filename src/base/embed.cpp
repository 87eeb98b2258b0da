/*
 * Serves a fixed set of in-memory files by path, with directories inferred from the slashes. The
 * constructor sorts its own list by path, and both the binary search in find() and the duplicate
 * removal in list() depend on that order.
 */
#include "base/embed.h"

#include <algorithm>

namespace kelvane {

EmbedFS::EmbedFS(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  std::sort(files_.begin(), files_.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
}

std::optional<std::string_view> EmbedFS::find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != path) return std::nullopt;
  return it->data;
}

Result<std::string_view> EmbedFS::read(std::string_view path) const {
  if (auto d = find(path)) return *d;
  return fail("open " + std::string(path) + ": file does not exist");
}

Result<std::vector<EmbeddedEntry>> EmbedFS::list(std::string_view dir) const {
  std::string prefix(dir);
  // "." and "" both mean the root. Elsewhere the prefix ends in one slash, so "css" does not match
  // "css2/a".
  if (prefix == ".") prefix.clear();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) prefix += '/';
  std::vector<EmbeddedEntry> out;
  for (const auto& f : files_) {
    if (!f.path.starts_with(prefix)) continue;
    std::string_view rest = f.path.substr(prefix.size());
    auto slash = rest.find('/');
    EmbeddedEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // Sorting puts files of one subdirectory side by side, so comparing with the last entry is
    // enough: "css/a" and "css/b" yield one "css".
    if (out.empty() || out.back() != e) out.push_back(std::move(e));
  }
  // Directories exist only through their files, so no match means no such directory; a file's own
  // path fails here too.
  if (out.empty()) return fail("open " + std::string(dir) + ": file does not exist");
  return out;
}

}  // namespace kelvane
