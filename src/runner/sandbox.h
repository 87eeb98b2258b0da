// The sandbox a check runs in: bubblewrap with a PID namespace of its own (the check sees no
// runner process, and everything it started dies with it), the whole file system read-only,
// the clone's work tree writable but its .git read-only, the runner's home replaced by an empty
// one that holds only the repo's tool directory (at <home>/bin), a private /tmp, and the
// network shared.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvane::runner {

struct SandboxLayout {
  std::string bwrap;    // the absolute path of bubblewrap
  std::string home;     // the runner's HOME: not mounted; an empty directory in its place
  std::string repoDir;  // the clone: writable, its .git read-only
  std::string toolDir;  // the repo's tool directory, mounted writable at <home>/bin
  std::string jobDir;   // the working directory
};

// bubblewrap's argv that runs command in the sandbox.
std::vector<std::string> sandboxArgv(const SandboxLayout& layout,
                                     const std::vector<std::string>& command);

// Finds bubblewrap on path (the runner's own PATH) outside home, whose directories checks may
// write to: its absolute path.
Result<std::string> findBwrap(const std::string& path, const std::string& home);

// Runs one real sandboxed command with the layout of a job in scratchDir (made and removed
// again): that the work tree is writable there and .git is not. The error names the fix.
Status probeSandbox(const Context& ctx, const std::string& bwrap, const std::string& home,
                    const std::string& scratchDir);

}  // namespace kelvane::runner
