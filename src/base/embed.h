// Files embedded into the executable at build time (see cmake/embed.cmake).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvane {

struct EmbeddedFile {
  std::string_view path;  // slash-separated, relative to the embedded root: "sql/schema.sql"
  std::string_view data;
};

struct EmbeddedEntry {
  std::string name;  // base name
  bool isDir = false;
  bool operator==(const EmbeddedEntry&) const = default;
};

// A read-only file tree. Paths never start with "/"; the root directory is "" (or ".").
class EmbedFS {
 public:
  explicit EmbedFS(std::span<const EmbeddedFile> files);

  std::optional<std::string_view> find(std::string_view path) const;
  // The file's bytes, or "open <path>: file does not exist".
  Result<std::string_view> read(std::string_view path) const;
  // The entries directly inside dir, sorted by name; an error if dir holds nothing.
  Result<std::vector<EmbeddedEntry>> list(std::string_view dir) const;
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;  // sorted by path
};

}  // namespace kelvane
