/*
 * Parses a push report line by line into ref updates, and gives up on the whole report at the
 * first bad line, so a caller never acts on part of one.
 */
#include "farmer/push/ref_updates.h"

#include <fmt/core.h>

#include "base/text.h"

namespace kelvane::farmer::push {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Runs of whitespace count as one separator and give no empty words, so a carriage return at the
// end of a line disappears too.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The all-zero hash passes, as it must for created and deleted refs.
bool isSHA(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<RefUpdate>> parseRefUpdates(std::string_view body) {
  std::vector<RefUpdate> updates;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // The line is cut off before it is checked, so the continue for a blank line still moves
    // forward.
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    std::vector<std::string_view> w = words(line);
    if (w.empty()) continue;
    if (w.size() != 3) return fail(fmt::format("bad ref update {}", quote(line)));
    if (!isSHA(w[0]) || !isSHA(w[1]))
      return fail(fmt::format("bad sha in ref update {}", quote(line)));
    if (!w[2].starts_with("refs/")) return fail(fmt::format("bad ref {}", quote(w[2])));
    // Stored and compared as git prints hashes: lower case.
    updates.push_back({asciiLower(w[0]), asciiLower(w[1]), std::string(w[2])});
  }
  return updates;
}

}  // namespace kelvane::farmer::push
