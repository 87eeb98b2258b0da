#include "farmer/repos/repo_config.h"

#include <fmt/core.h>

#include "core/records.h"

namespace kelvane::farmer::repos {

bool isSlug(std::string_view slug) {
  if (!core::isSlugText(slug)) return false;
  for (char c : slug) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

std::string mirrorURL(std::string_view mirrorBase, const RepoConfig& repo) {
  return fmt::format("{}/{}/{}.git", mirrorBase, repo.Owner, repo.Name);
}

}  // namespace kelvane::farmer::repos
