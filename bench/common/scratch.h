// What every benchmark sets up first: a scratch directory of its own, removed at the end; git
// that reads none of the operator's configuration and never prompts; and the log kept out of
// the figures.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "log/log.h"

namespace kelvane::bench {

class Scratch {
 public:
  // Who may enter the directory: its owner, or everyone (a whole stack's state is below it,
  // which nginx's workers read).
  enum class Access { kOwner, kEveryone };

  // Makes /tmp/kelvane-bench-<name>-XXXXXX. For this process and everything it starts, git
  // reads neither the system's nor the global configuration and never asks for a password; the
  // log goes to /dev/null unless BENCH_LOG is set (the farmer's lines would drown the figures).
  static Result<Scratch> make(std::string_view name, Access access = Access::kOwner) {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        ("kelvane-bench-" + std::string(name) + "-XXXXXX"))
                           .string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail("making the scratch directory " + tmpl);
    if (access == Access::kEveryone) ::chmod(tmpl.c_str(), 0755);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    if (::getenv("BENCH_LOG") == nullptr)
      log::setOutputFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return Scratch(std::move(tmpl));
  }
  Scratch(Scratch&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  Scratch& operator=(Scratch&&) = delete;
  ~Scratch() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& path() const { return dir_; }
  std::string str() const { return dir_.string(); }

 private:
  explicit Scratch(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace kelvane::bench
