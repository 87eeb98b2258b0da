// Running the job the farmer assigned: the output file, the clone's set-up, the check's
// process under its deadline, and the one final report.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/subprocess.h"
#include "core/records.h"
#include "runner/box_api.h"
#include "runner/options.h"
#include "runner/output.h"
#include "runner/workspace.h"

namespace kelvane::runner {

// Cancels a started job's deadline (which kills its process if still running) and returns
// once the job's report has been sent or given up.
using StopAction = std::function<void()>;

// Whether the job is safe to turn into paths and git arguments: a repo slug, a 40-character
// lower-case hexadecimal hash, a directory with a leading slash and no "." or ".." part, a
// plain name. The farmer only ever assigns such jobs.
Status checkJob(const core::Job& job);

// A description as the farmer stores it: each invalid UTF-8 byte becomes U+FFFD and zero bytes
// are dropped, so that a result is never refused for what a check printed.
std::string cleanDescription(std::string_view desc);

// How the description of a job whose report the farmer refused for its values begins.
inline constexpr std::string_view kRefusedReport = "the farmer refused the report: ";

// The job as standard error shows it: {repo sha dir name}.
std::string jobText(const core::Job& job);

class JobRunner {
 public:
  // Everything it uses must outlive it; life ends every job and every report wait.
  JobRunner(const Options& opts, const Paths& paths, BoxAPI& api, CurrentOutput& current,
            std::string host, Context life);

  // Starts the job and returns its stop action. The all-empty job does nothing.
  StopAction startJob(const core::Job& job);

  // Sends a report (its description cleaned); a final one (any status but pending) is sent
  // again after 1, 2, 4 and 8 backoff units while it fails. A report that still fails is
  // logged; false then. One the farmer refuses for its values (400) is not sent again: the job
  // is reported once more as an error saying so, and given up if that is refused too.
  bool report(const core::Job& job, std::string_view status, std::string desc, std::string output,
              std::chrono::nanoseconds elapsed);

  // The job whose final report was given up since the last call, if any. The farmer still
  // holds such a job as assigned to this box and would wait for its result forever; the main
  // loop offers the box as idle again so that the farmer hands the job back and it runs anew.
  std::optional<core::Job> takeUnreported();

 private:
  struct Run;
  // Writes the preamble, sets up the clone and reads the Checkfile; returns the command's
  // process description.
  Result<Command> prepare(const Context& ctx, Run& run);
  void finish(Run& run, std::string status, std::string desc);

  const Options& opts_;
  const Paths& paths_;
  BoxAPI& api_;
  CurrentOutput& current_;
  std::string host_;
  Context life_;
  std::mutex mu_;
  std::optional<core::Job> unreported_;  // guarded by mu_
};

}  // namespace kelvane::runner
