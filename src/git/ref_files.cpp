#include "git/ref_files.h"

#include <fstream>
#include <iterator>

namespace kelvane::git {

namespace {

bool isObjectID(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A name git would store as the file of that name: refs/ followed by plain path parts.
bool isPlainRefName(std::string_view ref) {
  if (!ref.starts_with("refs/") || ref.ends_with("/") || ref.ends_with(".lock")) return false;
  if (ref.find("..") != std::string_view::npos || ref.find("//") != std::string_view::npos ||
      ref.find("/.") != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : ref) {
    if (c <= ' ' || c == 0x7f || c == '\\' || c == '~' || c == '^' || c == ':' || c == '?' ||
        c == '*' || c == '[') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> readRefFile(std::string_view gitDir, std::string_view ref) {
  if (gitDir.empty() || !isPlainRefName(ref)) return std::nullopt;
  const std::string dir(gitDir);
  {
    std::ifstream loose(dir + "/" + std::string(ref), std::ios::binary);
    if (loose) {
      std::string text((std::istreambuf_iterator<char>(loose)), {});
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (isObjectID(text)) return text;
      return std::nullopt;  // symbolic, or being written: git knows
    }
  }
  // git packs refs before it removes their loose files, so a ref without one is here.
  std::ifstream packed(dir + "/packed-refs", std::ios::binary);
  if (!packed) return std::nullopt;
  for (std::string line; std::getline(packed, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '^') continue;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    if (std::string_view(line).substr(sp + 1) == ref) {
      std::string id = line.substr(0, sp);
      if (isObjectID(id)) return id;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace kelvane::git
