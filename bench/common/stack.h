// The benchmarks' way into scripts/stack: its shell functions, run on a directory of state.
#pragma once

#include <fmt/core.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/subprocess.h"
#include "base/text.h"

namespace kelvane::bench {

// The checkout: KELVANE_SOURCE_DIR from the environment, else the one the program was built
// from (the bench's KELVANE_SOURCE_DIR definition).
inline std::string sourceDir() {
  const char* env = ::getenv("KELVANE_SOURCE_DIR");
  return env != nullptr && *env != '\0' ? env : KELVANE_SOURCE_DIR;
}

// Runs a bash script with scripts/stack's functions defined and $1 set to state; its standard
// output, trimmed, or an error with its standard error.
inline Result<std::string> stackShell(const std::string& state, const std::string& script,
                                      std::vector<std::string> env = {}) {
  ProcessResult r =
      runProcess(Context::background(),
                 {.argv = {"bash", "-c", ". \"" + sourceDir() + "/scripts/stack\" && " + script,
                           "bench", state},
                  .env = std::move(env)});
  if (!r.ok()) {
    return fail(fmt::format("{}: {}: {}", script, r.status.error().message(), trimSpace(r.err)));
  }
  return std::string(trimSpace(r.out));
}

}  // namespace kelvane::bench
