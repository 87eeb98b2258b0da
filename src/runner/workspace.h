// The box's place on disk: its work directories under HOME, the clones in them and the repos'
// tool directories; and the git configuration its own git commands run with.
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
  std::string toolsDir;   // HOME/tools: one tool directory per repo, shared by the slots

  // The clone of a repo: <workspace>/src/<slug>.
  std::string repoDir(std::string_view slug) const;
  // What a repo's checks install ($HOME/bin and GOBIN in their sandbox): <toolsDir>/<slug>.
  // Per repo, so that no repo's check puts a program on another repo's PATH.
  std::string toolDir(std::string_view slug) const;
};

Paths makePaths(const Options& opts, std::string_view boxID);

// Creates dir and its missing parents with the given mode.
Status mkdirAll(const std::string& dir, unsigned mode);

// Empties the output directory, creates it and the workspace (mode 0700), and removes stale
// git lock files left by a runner that died mid-command. A lock that cannot be removed is
// reported on standard error and start goes on.
Status prepareFileSystem(const Paths& paths);

// The environment of every git command of the runner: no system or global configuration (a
// check may have written the one in HOME), no prompts.
std::vector<std::string> gitEnv();

// The settings every git command of the runner takes on its command line, which win over
// anything a check could have put in the clone's configuration: no hooks, no fsmonitor, only the
// farmer's transport, and (with a token) one credential helper, for the farmer's scheme and
// host, that reads git's answer from descriptor 3.
std::vector<std::string> gitConfigArgs(const Options& opts);

// What the credential helper hands git, one answer per request: "username=..", "password=..".
std::string credentialAnswer(const Options& opts);

// A pipe holding copies of answer, one per request git may make in one clone or fetch (16, or
// fewer when they do not fit its buffer): its read end (never 0 to 3), which the caller hands
// to git as descriptor 3 and closes.
Result<int> credentialPipe(const std::string& answer);

// Rewrites the clone's .git/config to what a fresh clone of cloneURL has, dropping whatever a
// check added (helpers, hooks, proxies, commands, includes).
Status resetCloneConfig(const std::string& repoDir, const std::string& cloneURL);

}  // namespace kelvane::runner
