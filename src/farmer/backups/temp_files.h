// Temporary files and directories of the backups, in the system's temporary directory: each
// is removed, with whatever it holds, when its owner goes, whatever happened meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane::farmer::backups {

// A new empty file named prefix + a unique random part + suffix.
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

// A new directory named prefix + a unique random part, only its owner's to enter.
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
