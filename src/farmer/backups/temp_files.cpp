#include "farmer/backups/temp_files.h"

#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kelvane::farmer::backups {

namespace {

Result<std::string> pattern(std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail("finding the temporary directory: " + ec.message());
  return (dir / fmt::format("{}XXXXXX{}", prefix, suffix)).string();
}

}  // namespace

Result<TempFile> TempFile::create(std::string_view prefix, std::string_view suffix) {
  auto path = pattern(prefix, suffix);
  if (!path) return fail(path.error());
  int fd = ::mkstemps(path->data(), static_cast<int>(suffix.size()));
  if (fd < 0) return fail(fmt::format("creating {}: {}", *path, std::strerror(errno)));
  ::close(fd);
  return TempFile(std::move(*path));
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  auto path = pattern(prefix, "");
  if (!path) return fail(path.error());
  if (::mkdtemp(path->data()) == nullptr) {
    return fail(fmt::format("creating {}: {}", *path, std::strerror(errno)));
  }
  return TempDir(std::move(*path));
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kelvane::farmer::backups
