/*
 * Joins mirror base, owner and name into the address a mirror is fetched from, without escaping
 * them.
 */
#include "farmer/repos/repo_config.h"

#include <fmt/core.h>

#include "core/records.h"

namespace kelvane::farmer::repos {

std::string mirrorURL(std::string_view mirrorBase, const RepoConfig& repo) {
  return fmt::format("{}/{}/{}.git", mirrorBase, repo.Owner, repo.Name);
}

}  // namespace kelvane::farmer::repos
