// Command-line options of the benchmark programs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace kelvane::bench {

// Parses argv's options into fs; positional arguments are refused.
inline Status parseFlags(FlagSet& fs, int argc, char** argv) {
  if (auto st = fs.parse(std::vector<std::string>(argv + 1, argv + argc)); !st) return st;
  if (!fs.args().empty()) return fail("unexpected argument " + fs.args().front());
  return {};
}

}  // namespace kelvane::bench
