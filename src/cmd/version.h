// The program's version and the commit it was built from ("unknown" outside a git checkout).
#pragma once

#include <string>

namespace kelvane::cmd {

extern const char kVersion[];
extern const char kBuildCommit[];

// "kelvane 0.1.0 (commit 1a2b3c4)\n": what `kelvane --version` prints.
std::string versionText();

}  // namespace kelvane::cmd
