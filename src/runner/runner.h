// The box agent: `kelvane runner`. It announces itself to the farmer every second, long-polls
// for the job assigned to it, runs that job, reports the result, and streams live output when
// someone watches. It accepts no connections.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/box_api.h"
#include "runner/options.h"
#include "runner/output.h"
#include "runner/workspace.h"

namespace kelvane::runner {

class Runner {
 public:
  // A new box: a fresh random box ID, the host name and the work directories' paths.
  static Result<std::unique_ptr<Runner>> create(Options opts);
  ~Runner();

  const std::string& boxID() const { return boxID_; }
  const Paths& paths() const { return paths_; }
  const Options& options() const { return opts_; }

  // The work directories, then (unless RUNNER_SANDBOX=off) one sandboxed command: an error
  // naming the fix when the sandbox does not work.
  Status prepare(const Context& ctx);

  // Pings, polls and runs jobs until ctx ends; then stops the running job and waits for every
  // thread it started.
  void run(const Context& ctx);

 private:
  Runner(Options opts, std::string boxID, std::string host);
  void ping(const Context& ctx);
  // Long-polls until the farmer's state for the box differs from current; nothing when ctx
  // ends first. A job whose final report was lost is dropped from current first.
  std::optional<core::BoxState> waitForNewState(const Context& ctx, core::BoxState& current,
                                                class JobRunner& jobs);

  Options opts_;
  std::string boxID_;
  std::string host_;
  Paths paths_;
  BoxAPI api_;
  CurrentOutput current_;
};

// What `kelvane runner --help` prints.
std::string_view helpText();

// `kelvane runner`: never returns; a start-up failure ends the process with its error on
// standard error and status 1. It takes no arguments: with any (--help, say) it prints the help
// text on standard error and exits with status 2.
[[noreturn]] void Main(const std::vector<std::string>& args);

}  // namespace kelvane::runner
