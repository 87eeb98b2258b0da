/*
 * Finds owner and name in the different spellings of a git origin. parseMirror sorts the text into
 * scp-like, URL or plain path, and lastTwo does the cutting for all three.
 */
#include "client/mirror.h"

#include <optional>
#include <vector>

#include "base/text.h"
#include "base/url.h"

namespace kelvane::client {

namespace {

// Needs two non-empty last segments: "/a/b/c/" gives b and c, while "widget" alone or
// "acme//widget" gives nothing.
std::optional<Mirror> lastTwo(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (;;) {
    size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.size() < 2) return std::nullopt;
  std::string_view owner = parts[parts.size() - 2], name = parts.back();
  if (owner.empty() || name.empty()) return std::nullopt;
  return Mirror{std::string(owner), std::string(name)};
}

}  // namespace

Result<Mirror> parseMirror(std::string_view origin) {
  std::string_view text = trimSpace(origin);
  if (text.ends_with(".git")) text.remove_suffix(4);
  // git's scp-like form: a host and a colon before the path. "scheme://" is a URL, whose
  // host would otherwise be read as the owner.
  size_t colon = text.find(':');
  if (colon != std::string_view::npos &&
      text.substr(0, colon).find('/') == std::string_view::npos &&
      !text.substr(colon).starts_with("://")) {
    if (auto m = lastTwo(text.substr(colon + 1))) return *m;
  }
  std::string_view path = text;
  if (text.find("://") != std::string_view::npos) {
    auto u = parseAbsoluteURL(text);
    if (u) {
      if (auto m = lastTwo(u->path)) return *m;
    }
  } else {
    // A plain path has no URL parser to split off its query or fragment, so it is cut here.
    path = path.substr(0, path.find_first_of("?#"));
    if (auto m = lastTwo(path)) return *m;
  }
  return fail("cannot parse owner/name from origin " + quote(origin));
}

}  // namespace kelvane::client
