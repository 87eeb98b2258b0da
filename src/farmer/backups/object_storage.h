// Object storage: the bucket the bundle backups go to, reached only through the external
// storage program (`r2`), run as a child process with the verbs put, get and ls. The program
// is given the four storage settings and PATH, HOME and TMPDIR, and nothing else of the
// farmer's environment (which holds the database's address and the farmer's secrets); under a
// time limit also R2_DEADLINE, the Unix time in seconds at which it will be killed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvane::farmer::backups {

// The names of the storage settings, in their order.
inline constexpr std::string_view kStorageSettings[] = {"R2_ENDPOINT", "R2_BUCKET",
                                                        "R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY"};

// One run of the storage program.
struct StorageRun {
  Status status;       // "exit status N" and the like when it failed
  std::string output;  // its standard output and error as it wrote them, trimmed
};

struct StorageOptions {
  // The program: a name looked up on PATH, or a path.
  std::string program = "r2";
  // "NAME=value" for each of the four settings; none when storage is not configured.
  std::vector<std::string> settings{};
  // "NAME=value" of the farmer's own PATH, HOME and TMPDIR, as far as they are set.
  std::vector<std::string> passed{};
};

// PATH, HOME and TMPDIR of this process, as StorageOptions::passed takes them.
std::vector<std::string> passedEnvironment();

class ObjectStorage {
 public:
  explicit ObjectStorage(StorageOptions opts);

  // Whether the four settings are there: without them no bundle is made.
  bool configured() const { return !opts_.settings.empty(); }

  // Stores the file's bytes under key, replacing an object of the same key.
  StorageRun put(const Context& ctx, std::string_view file, std::string_view key) const;
  // Writes the object's bytes to the file.
  StorageRun get(const Context& ctx, std::string_view key, std::string_view file) const;
  // One line per object whose key starts with prefix: size, RFC 3339 time and key. The output
  // is the program's standard output alone, unless it failed.
  StorageRun ls(const Context& ctx, std::string_view prefix) const;

 private:
  // combined: standard error goes into the output as the program wrote it.
  StorageRun run(const Context& ctx, std::vector<std::string> argv, bool combined) const;

  StorageOptions opts_;
  std::vector<std::string> env_;
};

}  // namespace kelvane::farmer::backups
