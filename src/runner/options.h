// The runner's settings, read once from the environment at start, and the secrets among them
// taken out of the process's own environment.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane::runner {

// Looks a variable up; "" when unset.
using Env = std::function<std::string(std::string_view)>;

// Waits and limits. Tests shorten the waits through the environment (KELVANE_RUNNER_PING,
// KELVANE_RUNNER_POLL_RETRY, KELVANE_RUNNER_FETCH_RETRY, KELVANE_RUNNER_REPORT_BACKOFF,
// durations such as 50ms); the defaults are the designed values.
struct Timing {
  // How often the box announces itself.
  std::chrono::nanoseconds ping = std::chrono::seconds(1);
  // The pause after a failed long poll.
  std::chrono::nanoseconds pollRetry = std::chrono::seconds(1);
  // The pause after a failed live poll, and after starting a sender.
  std::chrono::nanoseconds livePollRetry = std::chrono::milliseconds(500);
  std::chrono::nanoseconds liveStartPause = std::chrono::milliseconds(50);
  // A sender tries to open its job's output this often, for this long.
  std::chrono::nanoseconds senderOpenEvery = std::chrono::milliseconds(50);
  std::chrono::nanoseconds senderOpenFor = std::chrono::seconds(5);
  // A sender at the end of a growing output looks again after this long.
  std::chrono::nanoseconds senderFollow = std::chrono::milliseconds(100);
  // The pause before the second fetch.
  std::chrono::nanoseconds fetchRetry = std::chrono::seconds(2);
  // The first pause before a final report is sent again; each further one is twice as long.
  std::chrono::nanoseconds reportBackoff = std::chrono::seconds(1);
  // Time limits of the two HTTP clients: ping, run status and chunks; long poll and live poll.
  std::chrono::nanoseconds shortTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds longTimeout = std::chrono::seconds(35);
};

// How many times a final report is sent again after its first attempt fails.
inline constexpr int kReportRetries = 4;

struct Options {
  std::string farmerURL;  // FARMER_URL; endpoint paths are appended as they are
  std::string boxToken;   // BOX_TOKEN; never logged
  std::string gitURL;     // FARMER_GIT_URL without trailing slashes
  std::string user = "runner";
  std::string token;  // RUNNER_TOKEN; never logged or written to a file
  std::string slot;   // RUNNER_SLOT; empty means the box ID
  std::string home;   // HOME
  std::string path;   // the runner's own PATH, passed on to checks
  std::chrono::nanoseconds jobTimeout = std::chrono::seconds(60);
  // RUNNER_SANDBOX: checks run in bubblewrap unless it is "off".
  bool sandbox = true;
  std::string bwrap;  // bubblewrap's absolute path, found at start when sandbox is on
  Timing timing;
};

// The longest RUNNER_USER and RUNNER_TOKEN taken: git's answer must fit a pipe's buffer.
inline constexpr size_t kMaxCredential = 1024;

// The placeholder the example environment file leaves in a secret.
inline constexpr std::string_view kPlaceholder = "REPLACE_ME";

// Reads and checks the settings. FARMER_URL and HOME must be set; FARMER_GIT_URL must be an
// absolute URL when RUNNER_TOKEN is set (credentials are scoped to its scheme and host). Neither
// token may be the placeholder; RUNNER_USER and RUNNER_TOKEN go to git as lines of text, so no
// control characters. RUNNER_SANDBOX is "on" (the default) or "off".
Result<Options> loadOptions(const Env& env);

// The process environment.
Env processEnv();

// The value of the variable name in the process environment (""), after which the variable is
// removed from the environment and its value overwritten with zero bytes where the process's
// initial environment keeps it (what /proc/<pid>/environ shows). Call before any thread starts.
std::string takeSecret(const char* name);

}  // namespace kelvane::runner
