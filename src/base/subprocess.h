// Child processes: one runner for every program the system starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvane {

// The kind of the error a child gives by exiting non-zero ("exit status 3", code "3") or by
// dying of a signal ("signal: killed", no code).
extern const ErrorKind kExitError;

struct Command {
  // The program and its arguments, passed as they are (no shell). A program name without a
  // slash is looked up on the child's PATH.
  std::vector<std::string> argv{};
  // Working directory of the child; empty keeps the parent's.
  std::string dir{};
  // "KEY=value" entries added to the parent's environment, replacing inherited ones of the
  // same name.
  std::vector<std::string> env{};
  // Bytes written to the child's standard input, which is then closed. With none, the
  // child reads /dev/null.
  std::string stdinData{};
  // When set, standard output is handed here piece by piece instead of being kept in
  // ProcessResult::out. An error from the sink kills the child and becomes the result's.
  std::function<Status(std::string_view)> stdoutSink{};
  // Names removed from the inherited environment (an entry in env still adds them back).
  std::vector<std::string> unsetEnv{};
  // When false, the child's environment is env alone: nothing of the parent's is passed on
  // (for programs that must not see the parent's secrets).
  bool inheritEnv = true;
  // Standard error goes into the same pipe as standard output, so ProcessResult::out holds
  // both interleaved as written.
  bool mergeStderr = false;
  // When >= 0, the child's standard output and standard error both go to this descriptor and
  // nothing is collected.
  int outputFd = -1;
  // Called with the child's pid once it has started, before the wait begins.
  std::function<void(int pid)> onStart{};
  // When the child ends, whatever else is left in its process group is killed too.
  bool killGroupOnExit = false;
  // When >= 0, the child reads its standard input from this descriptor (the caller's
  // terminal, say) instead of stdinData or /dev/null.
  int stdinFd = -1;
  // When >= 0 (and outputFd is not set), that stream of the child goes to this descriptor
  // and is not collected.
  int stdoutFd = -1;
  int stderrFd = -1;
  // The child stays in the caller's process group instead of leading its own, so that a
  // program that works the terminal (an editor) may read from it. When ctx ends, only the
  // child itself is killed; killGroupOnExit is not honoured.
  bool sameGroup = false;
  // When >= 0, the child gets this descriptor as its descriptor 3 (a pipe that hands it a
  // secret, say); otherwise nothing but the standard streams reaches it.
  int extraFd = -1;
};

struct ProcessResult {
  std::string out;  // standard output (empty when a sink took it)
  std::string err;  // standard error
  // The exit status when the child exited by itself, else -1 (signal, or never started).
  int exitCode = -1;
  // Empty on exit status 0. Otherwise "exit status N", "signal: <name>", the context's
  // error when it had ended before the start, or why the child could not start.
  Status status;

  bool ok() const { return status.has_value(); }
};

// Runs the command to its end and collects both output streams concurrently. The child
// leads its own process group; when ctx ends first, the whole group gets SIGKILL.
// Safe to call from many threads at once.
ProcessResult runProcess(const Context& ctx, const Command& cmd);

// The exit status carried by err or one of its causes, when it came from a child that exited
// non-zero.
std::optional<int> exitCodeOf(const Error& err);

}  // namespace kelvane
