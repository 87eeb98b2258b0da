// Runs of the git program for the command-line client: in the user's own environment and
// configuration (unlike the farmer's runs in its bare repositories), reported as
// "git <args>: <what git said>".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvane::client {

struct GitCall {
  std::vector<std::string> args{};  // after "git"
  std::string stdinData{};
  std::vector<std::string> env{};  // "KEY=value" added to the user's environment
  // git's standard error goes to the user's instead of into the error text.
  bool stderrToUser = false;
};

struct GitOutcome {
  std::string out;
  // Set when git ran and exited by itself.
  std::optional<int> exitCode;
  // On failure: "git <args joined by spaces>: <git's standard error, trimmed>", or the
  // failure itself ("exit status 128", why git could not start) when git wrote nothing.
  Status status;
};

GitOutcome runGit(const GitCall& call);

// git's standard output, trimmed, or the failure as runGit gives it.
Result<std::string> git(std::vector<std::string> args);

}  // namespace kelvane::client
