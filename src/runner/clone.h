// Bringing a repo's clone to a job's commit: clone when missing, fetch when the commit is
// missing (once more after a pause), clean, reset; the clone's configuration is rewritten
// before any of that, since checks ran in it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvane::runner {

// The set-up errors that are the box's or the farmer's fault rather than the check's.
extern const Error errGitAuth;        // "git auth failed (check RUNNER_TOKEN / token expiry)"
extern const Error errMissingCommit;  // "commit not in the farmer's git"

struct SetupRequest {
  std::string cloneURL{};  // FARMER_GIT_URL/<slug>.git
  std::string repoDir{};
  std::string sha{};  // 40 hexadecimal characters
  // Added to every git command's environment.
  std::vector<std::string> env{};
  // Put before every git command's subcommand (-c settings).
  std::vector<std::string> gitArgs{};
  // What clone and fetch read from descriptor 3 (the credential helper's answers); nothing for
  // the other commands, which run no credential helper.
  std::string credentials{};
  std::chrono::nanoseconds fetchRetry = std::chrono::seconds(2);
};

// Whether git's output says it could not authenticate.
bool isAuthFailure(std::string_view output);

// Runs the set-up under ctx, every git command announced in out ("cd <dir>", then the command
// line) and followed by its output. Returns the timing text (" clone=1.2s fetch=... clean=...
// reset=...", each step that ran). Failures: errGitAuth or errMissingCommit wrapped with the
// details, or the failing step's error.
Result<std::string> setupJob(const Context& ctx, const SetupRequest& req, std::string& out);

}  // namespace kelvane::runner
