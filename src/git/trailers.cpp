/*
 * Cuts commit messages and bodies at blank lines. stripTrailers splits a body into paragraphs,
 * tests each line of the last with trailerLine, and drops that paragraph only if they pass.
 */
#include "git/trailers.h"

#include <vector>

#include "base/text.h"

namespace kelvane::git {

namespace {

// Returns at least one piece, even for empty text, so paras.back() below is valid. The pieces are
// views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

}  // namespace

MessageParts splitMessage(std::string_view message) {
  size_t at = message.find("\n\n");
  if (at == std::string_view::npos) return {std::string(trimSpace(message)), {}};
  return {std::string(trimSpace(message.substr(0, at))),
          std::string(trimSpace(message.substr(at + 2)))};
}

bool trailerLine(std::string_view line) {
  size_t at = line.find(": ");
  if (at == std::string_view::npos || at == 0) return false;
  if (trimSpace(line.substr(at + 2)).empty()) return false;
  for (char c : line.substr(0, at)) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && c != '-') return false;
  }
  return true;
}

std::string stripTrailers(std::string_view body) {
  std::vector<std::string_view> paras = split(body, "\n\n");
  // Trimmed first, so that the body's final newline does not count as an empty line that fails the
  // trailer test.
  std::string_view last = trimSpace(paras.back());
  if (last.empty()) return std::string(trimSpace(body));
  for (std::string_view line : split(last, "\n")) {
    if (!trailerLine(line)) return std::string(trimSpace(body));
  }
  // The trailer block was the whole body, so nothing remains.
  if (paras.size() == 1) return {};
  std::string kept;
  for (size_t i = 0; i + 1 < paras.size(); i++) {
    if (i > 0) kept += "\n\n";
    kept += paras[i];
  }
  return std::string(trimSpace(kept));
}

}  // namespace kelvane::git
