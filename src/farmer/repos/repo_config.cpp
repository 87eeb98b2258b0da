#include "farmer/repos/repo_config.h"

#include <fmt/core.h>

namespace kelvane::farmer::repos {

bool slugChars(std::string_view slug) {
  if (slug.empty()) return false;
  for (char c : slug) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isSlug(std::string_view slug) {
  if (!slugChars(slug)) return false;
  for (char c : slug) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

std::string mirrorURL(std::string_view mirrorBase, const RepoConfig& repo) {
  return fmt::format("{}/{}/{}.git", mirrorBase, repo.Owner, repo.Name);
}

}  // namespace kelvane::farmer::repos
