// Running the git program in a directory: the one place that starts git for the farmer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvane::git {

// A git run: its standard output, kept as far as it got even when the run failed (merge-tree
// reports conflicts with exit status 1 and still prints the tree), and how it ended.
struct Output {
  std::string text;
  // On failure: "git <args>: <cause>: <git's standard error, trimmed>". The cause is the exit
  // ("exit status 128", readable with exitCodeOf), a signal, or why git could not start.
  Status status;

  bool ok() const { return status.has_value(); }
};

// Runs `git -c safe.directory=<dir> -C <dir> <args...>` without a shell; diff, log and show also
// get --no-color --no-ext-diff after the subcommand, so that an operator's configuration cannot
// change what callers parse. Error texts name args alone. With extra
// environment entries ("KEY=value"), they are added to the inherited environment and win
// over inherited entries of the same name. input, when not empty, is git's standard input
// (which otherwise reads nothing). The child is killed when ctx ends.
Output gitDir(const Context& ctx, const std::string& dir, const std::vector<std::string>& env,
              const std::vector<std::string>& args, std::string_view input = {});

// Refuses a revision, range or branch name that git would read as an option.
Status checkRef(std::string_view ref);

// The pieces of NUL-separated text, without empty ones.
std::vector<std::string> splitNul(std::string_view text);

}  // namespace kelvane::git
