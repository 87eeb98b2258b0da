// Git hosting: the hosted repos, their bare repositories, seeding, registration, the git
// authentication callback and removal. This header holds the registry entry every part of it
// shares.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

namespace kelvane::farmer::repos {

// Origins of a repo (repo.origin).
inline constexpr std::string_view kOriginForm = "form";
inline constexpr std::string_view kOriginPush = "push";
inline constexpr std::string_view kOriginBootstrap = "bootstrap";

// Backups of a repo (repo.backup).
inline constexpr std::string_view kBackupR2 = "r2";
inline constexpr std::string_view kBackupGithub = "github";

// One registry entry: a row of fetch_repos, in its column order. Shared read-only once
// published.
struct RepoConfig {
  std::string Slug{};
  std::string Owner{};
  std::string Name{};
  std::string DefaultBranch{};
  std::string Origin{};
  std::string Backup{};

  // DefaultBranch, or "main" when it is empty.
  std::string baseBranch() const { return DefaultBranch.empty() ? "main" : DefaultBranch; }
  bool operator==(const RepoConfig&) const = default;
};

using RepoPtr = std::shared_ptr<const RepoConfig>;

inline auto logFields(const RepoConfig& r) {
  return std::tie(r.Slug, r.Owner, r.Name, r.DefaultBranch, r.Origin, r.Backup);
}

// <mirror base>/<owner>/<name>.git
std::string mirrorURL(std::string_view mirrorBase, const RepoConfig& repo);

}  // namespace kelvane::farmer::repos
