/*
 * Runs git as a child process and folds its exit code, output and standard error into one outcome;
 * git() is the short form for callers that need just the trimmed output.
 */
#include "client/git_call.h"

#include <unistd.h>

#include "base/subprocess.h"
#include "base/text.h"

namespace kelvane::client {

GitOutcome runGit(const GitCall& call) {
  Command cmd{.argv = {"git"}, .env = call.env, .stdinData = call.stdinData};
  cmd.argv.insert(cmd.argv.end(), call.args.begin(), call.args.end());
  if (call.stderrToUser) cmd.stderrFd = STDERR_FILENO;
  ProcessResult r = runProcess(Context::background(), cmd);
  GitOutcome o;
  o.out = std::move(r.out);
  // A negative code means git gave no exit status of its own, and exitCode stays unset.
  if (r.exitCode >= 0) o.exitCode = r.exitCode;
  if (r.ok()) return o;
  std::string joined;
  for (const auto& a : call.args) joined += (joined.empty() ? "" : " ") + a;
  // With stderrToUser nothing is captured here, so the message falls back on the process error, as
  // in "git credential fill: exit status 128".
  std::string_view said = trimSpace(r.err);
  o.status = fail(Error(
      "git " + joined + ": " + (said.empty() ? r.status.error().message() : std::string(said)),
      r.status.error()));
  return o;
}

Result<std::string> git(std::vector<std::string> args) {
  GitOutcome o = runGit({.args = std::move(args)});
  if (!o.status) return fail(o.status.error());
  return std::string(trimSpace(o.out));
}

}  // namespace kelvane::client
