// The farmer's settings: read once from the environment at start, checked, and kept on the
// server object.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "db/limits.h"
#include "http/server.h"

namespace kelvane::farmer {

// The farmer's own address (FARMER_URL) and the addresses browsers send it, parsed by
// parseURL.
using WebURL = URL;

// Strict booleans: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> parseBool(std::string_view s);

// Looks a variable up; "" when unset.
using Env = std::function<std::string(std::string_view)>;
// The process environment.
Env processEnv();
// A fixed map, for tests.
Env mapEnv(std::map<std::string, std::string, std::less<>> vars);

// The placeholder an example environment file leaves in a secret.
inline constexpr std::string_view kPlaceholder = "REPLACE_ME";

// SECURE_KEY, BOX_TOKEN and PUSH_TOKEN must each be set and not the placeholder; the error
// names every one that is not.
Status checkSecrets(const Env& env);

// The four object-storage settings: true when all are set, false when none is; otherwise the
// error naming the ones that are.
Result<bool> newR2Config(const Env& env);

// Waits and periods. Tests shorten them through the environment (KELVANE_LONGPOLL_TIMEOUT,
// KELVANE_KEEPALIVE, KELVANE_GC_INTERVAL, KELVANE_LISTENER_RETRY, KELVANE_OUTPUT_SWEEP,
// KELVANE_WRITE_STALL, KELVANE_HEAD_WAIT, KELVANE_RECONCILE_INTERVAL, durations such as 300ms); the
// defaults are the designed values.
struct Timing {
  // How long a box's long poll or live poll waits for something to answer.
  std::chrono::nanoseconds longPoll = std::chrono::seconds(25);
  // The keep-alive comment period of event streams.
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(15);
  // How often stale boxes are looked for.
  std::chrono::nanoseconds gcInterval = std::chrono::seconds(10);
  // How long the listener waits before reconnecting after a failure.
  std::chrono::nanoseconds listenerRetry = std::chrono::seconds(20);
  // How often old outputs are deleted.
  std::chrono::nanoseconds outputSweep = std::chrono::hours(1);
  // How long a write to a client may make no progress before its connection is closed.
  std::chrono::nanoseconds writeStall = http::ServerOptions().writeStall;
  // How long an API request waiting for a change's head to settle holds on before it answers
  // with the change as it is (the client asks again).
  std::chrono::nanoseconds headWait = std::chrono::seconds(25);
  // How long a merge may spend making and uploading its bundle, holding the merge lock, before
  // it gives up with the base branch unmoved (KELVANE_BACKUP_TIMEOUT).
  std::chrono::nanoseconds backupTimeout = std::chrono::seconds(120);
  // How often every open change's head is compared with its branch, to handle pushes whose
  // report never arrived.
  std::chrono::nanoseconds reconcile = std::chrono::minutes(1);
};

// How long a box may stay silent before it is forgotten, as the interval text the queries take.
inline constexpr std::string_view kStaleBoxAfter = "30s";

// The web address of the GitHub host that repos are mirrored from; not configurable (tests point
// it elsewhere with git's url.<base>.insteadOf).
inline constexpr std::string_view kMirrorBase = "https://github.com";

struct Config {
  std::string gitRoot = "/srv/git";
  WebURL baseURL;
  std::string dbURL;
  std::string port = "1994";
  // The address to listen on: every interface unless KELVANE_LISTEN_HOST names one (tests and
  // the local stack keep to 127.0.0.1).
  std::string listenHost;
  // A Unix socket to listen on as well (KELVANE_LISTEN_SOCKET, an absolute path): the front
  // web server on the farmer's own host reaches the farmer there, and only there is its
  // X-Forwarded-For believed. Its group is KELVANE_LISTEN_SOCKET_GROUP when set; its mode
  // 0660. Empty: none.
  std::string listenSocket;
  std::string listenSocketGroup;
  bool dumpReqs = false;
  // For tests only: with KELVANE_TEST_HOOKS on, KELVANE_TEST_MERGE_PAUSE names a merge step at
  // which every merge stops for good, so that a test can kill the farmer there. Empty (the
  // default, and always without KELVANE_TEST_HOOKS): merges never pause. The farmer refuses to
  // start on a name that is no merge step (merge::checkStepName).
  std::string mergePauseStep;
  // Failed sign-ins a minute per client address and per account (KELVANE_SIGNIN_LIMIT)
  // before sign-in attempts are answered 429 for the rest of the minute; 0 turns it off.
  int64_t signInLimit = 10;
  // Connections served at once (KELVANE_MAX_CONNECTIONS); more are answered 503.
  size_t maxConnections = http::ServerOptions().maxConnections;
  // How long connecting to the database (KELVANE_DB_CONNECT_TIMEOUT) and one statement
  // (KELVANE_DB_STATEMENT_TIMEOUT) may take, durations such as 10s.
  db::Limits dbLimits;
  std::string credFile;  // GIT_CREDENTIALS, or .github-credentials inside gitRoot
  std::string mirrorBase = std::string(kMirrorBase);
  bool r2Backup = false;
  // "NAME=value" of the four object-storage settings when r2Backup; for the storage program
  // only, never logged.
  std::vector<std::string> r2Settings;
  std::string r2Path = "r2";
  std::string secureKey;  // never logged
  std::string boxToken;   // never logged
  std::string pushToken;  // never logged
  // Addresses of a front web server on another machine (KELVANE_FRONT_ADDRESSES, separated by
  // commas or blanks; never loopback, which any local process can use): from these, and from
  // the Unix socket, a request's X-Forwarded-For names the client.
  std::vector<std::string> frontAddresses;
  // The single sign-on settings as the environment has them (FAKE_IDP, WORKOS_CLIENT_ID,
  // WORKOS_API_KEY, WORKOS_ORGANIZATION, WORKOS_BASE_URL); the farmer chooses its identity
  // provider from them. Never logged.
  std::map<std::string, std::string, std::less<>> ssoEnv;
  Timing timing;
};

// The names of the single sign-on settings.
inline constexpr std::string_view kSSOVariables[] = {
    "FAKE_IDP", "WORKOS_CLIENT_ID", "WORKOS_API_KEY", "WORKOS_ORGANIZATION", "WORKOS_BASE_URL"};

// Reads and checks the settings in start-up order: the secrets, FARMER_URL, the object-storage
// settings, DUMP, then the rest. The first failing step is the error.
Result<Config> loadConfig(const Env& env);

}  // namespace kelvane::farmer
