// Temporary files and directories of the backups. Bundles hold a repository's whole history, so
// they live only in the farmer's private directory under the system's temporary directory
// (kelvane-<uid>, 0700, this user's own), are created 0600, and are removed, with whatever
// they hold, when their owner goes, whatever happened meanwhile. Each name carries the id of
// the process that made it, so that a start can remove what a killed farmer left.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane::farmer::backups {

// The private directory, made if missing and put back to 0700 if it is this user's own with
// wider modes. Refused when the name is taken by anything else (another user's directory, a
// symbolic link): bundles never go where another user could read them.
Result<std::string> privateTempDir();

// Removes, from the private directory, what backups of processes no longer running left behind,
// and the bundles that farmers before the private directory left in the temporary directory
// itself. Returns how many it removed.
Result<int> removeLeftovers();

// A new empty file, 0600, named prefix + the process id + "-" + a unique random part + suffix.
class TempFile {
 public:
  static Result<TempFile> create(std::string_view prefix, std::string_view suffix);
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A new directory named prefix + the process id + "-" + a unique random part, only its owner's
// to enter.
class TempDir {
 public:
  static Result<TempDir> create(std::string_view prefix);
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace kelvane::farmer::backups
