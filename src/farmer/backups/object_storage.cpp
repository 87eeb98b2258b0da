/*
 * Runs the storage program as a child process, once for each operation. The constructor builds the
 * child's environment from the passed variables and the settings, and run adds the deadline to a
 * copy for that call. put, get and ls differ in their arguments and in whether standard error is
 * merged into the output.
 */
#include "farmer/backups/object_storage.h"

#include <fmt/core.h>
#include <stdlib.h>

#include <chrono>

#include "base/subprocess.h"
#include "base/text.h"

namespace kelvane::farmer::backups {

std::vector<std::string> passedEnvironment() {
  std::vector<std::string> out;
  for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
    // An unset variable is left out, while one set to nothing is still passed as "NAME=".
    if (const char* v = ::getenv(name); v != nullptr) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

ObjectStorage::ObjectStorage(StorageOptions opts) : opts_(std::move(opts)) {
  env_ = opts_.passed;
  env_.insert(env_.end(), opts_.settings.begin(), opts_.settings.end());
}

StorageRun ObjectStorage::run(const Context& ctx, std::vector<std::string> argv,
                              bool combined) const {
  argv.insert(argv.begin(), opts_.program);
  std::vector<std::string> env = env_;
  if (auto deadline = ctx.deadline()) {
    // The program is killed then; it tells its leftovers in the store by it.
    auto at = std::chrono::system_clock::now() + (*deadline - Clock::now());
    // The deadline is on another clock, so the time left is added to the system time. Rounding up
    // turns 1000.2 into 1001, so the program is not told a second earlier than the real end.
    env.push_back(fmt::format(
        "R2_DEADLINE={}", std::chrono::ceil<std::chrono::seconds>(at.time_since_epoch()).count()));
  }
  ProcessResult r = runProcess(
      ctx, {.argv = std::move(argv), .env = env, .inheritEnv = false, .mergeStderr = combined});
  // A successful ls drops standard error, so that warnings are not parsed as objects; a failed one
  // appends it to explain the failure.
  std::string out = r.ok() || combined ? std::move(r.out) : r.out + r.err;
  return {std::move(r.status), std::string(trimSpace(out))};
}

StorageRun ObjectStorage::put(const Context& ctx, std::string_view file,
                              std::string_view key) const {
  return run(ctx, {"put", std::string(file), std::string(key)}, true);
}

StorageRun ObjectStorage::get(const Context& ctx, std::string_view key,
                              std::string_view file) const {
  return run(ctx, {"get", std::string(key), std::string(file)}, true);
}

StorageRun ObjectStorage::ls(const Context& ctx, std::string_view prefix) const {
  return run(ctx, {"ls", std::string(prefix)}, false);
}

}  // namespace kelvane::farmer::backups
