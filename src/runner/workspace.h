// The box's place on disk: its work directories under HOME, the clones in them, and its
// private git configuration with the credential helper.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/options.h"

namespace kelvane::runner {

struct Paths {
  std::string slotDir;    // HOME/runner/<slot>
  std::string outDir;     // <slot>/out: the running job's output file
  std::string workspace;  // <slot>/ws
  std::string toolDir;    // HOME/bin, shared by all slots
  std::string gitConfig;  // /tmp/gitconfig-<box ID>: the global git configuration of every git
                          // command the runner runs

  // The clone of a repo: <workspace>/src/<slug>.
  std::string repoDir(std::string_view slug) const;
};

Paths makePaths(const Options& opts, std::string_view boxID);

// Creates dir and its missing parents with the given mode.
Status mkdirAll(const std::string& dir, unsigned mode);

// Empties the output directory, creates it and the workspace (mode 0700), and removes stale
// git lock files left by a runner that died mid-command. A lock that cannot be removed is
// reported on standard error and start goes on.
Status prepareFileSystem(const Paths& paths);

// The environment entries every git command of the runner gets: the private configuration and
// no prompts.
std::vector<std::string> gitEnv(const Paths& paths);
// What only the git commands that talk to the farmer get besides: the token for the credential
// helper to hand out. The others run without it, since checks can change the clone's
// configuration and hooks, which those commands read.
std::vector<std::string> credentialEnv(const Options& opts);

// With a token, configures git's credentials for FARMER_GIT_URL's scheme and host: the user
// name, and a helper that answers with the value of RUNNER_TOKEN in its environment when git
// asks, so the token is written to no file.
Status configureGitCredentials(const Context& ctx, const Paths& paths, const Options& opts);

}  // namespace kelvane::runner
