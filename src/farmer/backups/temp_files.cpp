/*
 * Builds and clears the temporary paths of the backups. Both create functions take their template
 * from pattern(), which goes through privateTempDir() first, so the directory is checked again
 * before each new file or directory. The process id that pattern() writes into a name is what
 * ownerOf() reads back, and removeLeftovers() deletes an entry only when that process no longer
 * runs.
 */
#include "farmer/backups/temp_files.h"

#include <fmt/core.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kelvane::farmer::backups {

namespace {

namespace fs = std::filesystem;

// The prefixes of everything the backups make.
constexpr std::string_view kPrefixes[] = {"kelvane-merge-", "kelvane-full-", "kelvane-rehearsal-"};

// For prefix "kelvane-full-", process 4711 and suffix ".bundle" the last part is
// "kelvane-full-4711-XXXXXX.bundle"; the six X are filled in later, in place. A prefix missing
// from kPrefixes would give names that ownerOf() does not know and removeLeftovers() keeps.
Result<std::string> pattern(std::string_view prefix, std::string_view suffix) {
  auto dir = privateTempDir();
  if (!dir) return fail(dir.error());
  return fmt::format("{}/{}{}-XXXXXX{}", *dir, prefix, ::getpid(), suffix);
}

// The process id a name made by pattern() carries, or 0.
pid_t ownerOf(std::string_view name) {
  for (std::string_view prefix : kPrefixes) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    size_t dash = rest.find('-');
    // At most nine digits, so the largest id, 999999999, cannot overflow a 32-bit pid_t in the
    // loop below.
    if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
    pid_t pid = 0;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9') return 0;
      pid = pid * 10 + (c - '0');
    }
    return pid;
  }
  return 0;
}

bool running(pid_t pid) {
  if (pid == ::getpid()) return true;
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
  // belongs to another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// kelvane-merge-XXXXXX.bundle and kelvane-full-XXXXXX.bundle, as farmers named their bundles
// in the temporary directory itself.
bool looseBundle(std::string_view name) {
  for (std::string_view prefix : {"kelvane-merge-", "kelvane-full-"}) {
    // Six random characters plus the seven of ".bundle". The exact length keeps out names that
    // also carry a process id.
    if (name.size() == prefix.size() + 6 + 7 && name.starts_with(prefix) &&
        name.ends_with(".bundle")) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> privateTempDir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return fail("finding the temporary directory: " + ec.message());
  const std::string dir = (tmp / fmt::format("kelvane-{}", ::geteuid())).string();
  // An existing name is accepted here because the checks below decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("creating {}: {}", dir, std::strerror(errno)));
  }
  struct stat st {};
  // lstat, unlike stat, does not follow a symbolic link, so a link to a directory fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(fmt::format("checking {}: {}", dir, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(fmt::format(
        "{} is not a directory of this user's own; remove it, or set TMPDIR elsewhere", dir));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("making {} private: {}", dir, std::strerror(errno)));
  }
  return dir;
}

Result<int> removeLeftovers() {
  auto dir = privateTempDir();
  if (!dir) return fail(dir.error());
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    pid_t owner = ownerOf(it->path().filename().string());
    // Zero means the name did not come from pattern(), so the entry stays.
    if (owner <= 0 || running(owner)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) return fail(fmt::format("removing {}: {}", it->path().string(), rm.message()));
    ++removed;
  }
  if (ec) return fail(fmt::format("listing {}: {}", *dir, ec.message()));
  fs::path tmp = fs::path(*dir).parent_path();
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (!looseBundle(it->path().filename().string()) || ::lstat(it->path().c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    // A bundle that cannot be unlinked is passed over and not counted, whereas a failure in the
    // private directory ends the sweep.
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (ec) return fail(fmt::format("listing {}: {}", tmp.string(), ec.message()));
  return removed;
}

Result<TempFile> TempFile::create(std::string_view prefix, std::string_view suffix) {
  auto path = pattern(prefix, suffix);
  if (!path) return fail(path.error());
  // mkstemps makes the file 0600.
  int fd = ::mkstemps(path->data(), static_cast<int>(suffix.size()));
  if (fd < 0) return fail(fmt::format("creating {}: {}", *path, std::strerror(errno)));
  ::close(fd);
  return TempFile(std::move(*path));
}

TempFile::~TempFile() {
  // The path is empty after a move, so only the last holder removes the file.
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
  // The error_code overload reports failure without throwing a filesystem_error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kelvane::farmer::backups
