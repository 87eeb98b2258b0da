/*
 * Builds the farmer's configuration from a lookup function, so the same code reads the process
 * environment (processEnv) or a map (mapEnv). loadConfig checks the secrets first, then reads the
 * variables group by group and stops at the first bad value, so a caller gets either a complete
 * Config or an error. An empty value counts as unset throughout, and for most settings that leaves
 * the default of Config in place. Order matters in one spot: the credentials path is derived from
 * the git root.
 */
#include "farmer/config.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "base/duration.h"
#include "base/strconv.h"
#include "base/text.h"
#include "farmer/wrappers.h"

namespace kelvane::farmer {

namespace {

// The longest path a Unix socket's address holds (sockaddr_un's sun_path, less its NUL).
constexpr size_t kMaxSocketPath = 107;

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

// Only the listed spellings match, with no trimming or case folding: "yes", "tRUE" and the empty
// string are errors. Callers therefore test for an empty value before calling.
Result<bool> parseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return fail(fmt::format("parsing {}: invalid syntax", quote(s)));
}

Env processEnv() {
  return [](std::string_view name) {
    // getenv needs a NUL-terminated string, which a string_view does not promise, hence the copy.
    // A null answer becomes "", so unset and empty look the same to every reader.
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v != nullptr ? v : "");
  };
}

Env mapEnv(std::map<std::string, std::string, std::less<>> vars) {
  // The lambda owns the map, so the Env stays usable after the caller's variables are gone.
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Gathers every problem before failing, so one run names them all. With SECURE_KEY empty and
// BOX_TOKEN still the placeholder, the message lists SECURE_KEY as unset, then "; ", then
// BOX_TOKEN under the placeholder text.
Status checkSecrets(const Env& env) {
  std::vector<std::string> unset, placeholder;
  for (std::string_view name : {"SECURE_KEY", "BOX_TOKEN", "PUSH_TOKEN"}) {
    std::string v = env(name);
    if (v.empty()) {
      unset.emplace_back(name);
    } else if (v == kPlaceholder) {
      placeholder.emplace_back(name);
    }
  }
  std::string msg;
  if (!unset.empty()) msg = "unset, and each one authenticates something: " + join(unset);
  if (!placeholder.empty()) {
    if (!msg.empty()) msg += "; ";
    msg += fmt::format("still the example file's {}: {}", kPlaceholder, join(placeholder));
  }
  if (!msg.empty()) return fail(msg);
  return ok();
}

// All or nothing: none of the four set gives false (no backup), all four give true, and one to
// three are an error naming those that are set.
Result<bool> newR2Config(const Env& env) {
  const std::vector<std::string> all = {"R2_ENDPOINT", "R2_BUCKET", "R2_ACCESS_KEY_ID",
                                        "R2_SECRET_ACCESS_KEY"};
  std::vector<std::string> set;
  for (const auto& name : all) {
    if (!env(name).empty()) set.push_back(name);
  }
  if (set.empty()) return false;
  if (set.size() == all.size()) return true;
  return fail(fmt::format("R2 backup is half-configured: {} set, but all of {} must be", join(set),
                          join(all)));
}

Result<Config> loadConfig(const Env& env) {
  Config c;
  if (auto st = checkSecrets(env); !st) return fail(st.error());
  c.secureKey = env("SECURE_KEY");
  c.boxToken = env("BOX_TOKEN");
  c.pushToken = env("PUSH_TOKEN");

  // There is no default here: whatever the variable holds, even nothing, goes to parseURL.
  auto base = parseURL(env("FARMER_URL"));
  if (!base) return fail("FARMER_URL", base.error());
  c.baseURL = std::move(*base);

  auto r2 = newR2Config(env);
  if (!r2) return fail(r2.error());
  c.r2Backup = *r2;
  if (c.r2Backup) {
    // These names repeat the list in newR2Config and must stay in step with it; a name missing
    // here would be checked but not passed on. Each entry has the form NAME=value.
    for (const char* name :
         {"R2_ENDPOINT", "R2_BUCKET", "R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY"}) {
      c.r2Settings.push_back(std::string(name) + "=" + env(name));
    }
  }

  if (std::string dump = env("DUMP"); !dump.empty()) {
    auto on = parseBool(dump);
    if (!on) return fail("DUMP", on.error());
    c.dumpReqs = *on;
  }

  if (std::string hooks = env("KELVANE_TEST_HOOKS"); !hooks.empty()) {
    auto on = parseBool(hooks);
    if (!on) return fail("KELVANE_TEST_HOOKS", on.error());
    // The pause step is read only while the hooks are on; otherwise KELVANE_TEST_MERGE_PAUSE has
    // no effect, even when set.
    if (*on) {
      c.mergePauseStep = env("KELVANE_TEST_MERGE_PAUSE");
    }
  }

  struct Knob {
    std::string_view name;
    std::chrono::nanoseconds* value;
  };
  // Each entry pairs a variable with the field it overwrites, so a new setting needs only a line
  // here. The pointers lead into c, which outlives the loop.
  for (auto [name, value] : {Knob{"KELVANE_LONGPOLL_TIMEOUT", &c.timing.longPoll},
                             Knob{"KELVANE_KEEPALIVE", &c.timing.keepAlive},
                             Knob{"KELVANE_GC_INTERVAL", &c.timing.gcInterval},
                             Knob{"KELVANE_LISTENER_RETRY", &c.timing.listenerRetry},
                             Knob{"KELVANE_OUTPUT_SWEEP", &c.timing.outputSweep},
                             Knob{"KELVANE_WRITE_STALL", &c.timing.writeStall},
                             Knob{"KELVANE_HEAD_WAIT", &c.timing.headWait},
                             Knob{"KELVANE_BACKUP_TIMEOUT", &c.timing.backupTimeout},
                             Knob{"KELVANE_RECONCILE_INTERVAL", &c.timing.reconcile}}) {
    std::string v = env(name);
    if (v.empty()) continue;
    auto d = parseDuration(v);
    if (!d) return fail(name, d.error());
    // Zero is refused along with negative durations, so a set variable cannot switch one of these
    // timers off.
    if (d->count() <= 0) return fail(fmt::format("{}: must be positive", name));
    *value = *d;
  }

  if (std::string v = env("GIT_ROOT"); !v.empty()) c.gitRoot = v;
  c.dbURL = env("DATABASE_URL");
  if (std::string v = env("PORT"); !v.empty()) c.port = v;
  c.listenHost = env("KELVANE_LISTEN_HOST");
  c.listenSocket = env("KELVANE_LISTEN_SOCKET");
  // A path of exactly 107 bytes passes and one of 108 fails. An empty value skips the test and
  // means no socket was asked for.
  if (!c.listenSocket.empty() &&
      (!c.listenSocket.starts_with('/') || c.listenSocket.size() > kMaxSocketPath)) {
    return fail(fmt::format("KELVANE_LISTEN_SOCKET: {} is not an absolute path of at most {} bytes",
                            quote(c.listenSocket), kMaxSocketPath));
  }
  c.listenSocketGroup = env("KELVANE_LISTEN_SOCKET_GROUP");
  if (!c.listenSocketGroup.empty() && c.listenSocket.empty()) {
    return fail("KELVANE_LISTEN_SOCKET_GROUP: set without KELVANE_LISTEN_SOCKET");
  }
  if (std::string v = env("KELVANE_MAX_CONNECTIONS"); !v.empty()) {
    auto n = parseInt(v);
    if (!n) return fail("KELVANE_MAX_CONNECTIONS", n.error());
    // Testing the sign before the cast matters: a negative number turned into size_t would become
    // a huge limit.
    if (*n <= 0) return fail("KELVANE_MAX_CONNECTIONS: must be positive");
    c.maxConnections = size_t(*n);
  }
  if (std::string v = env("KELVANE_SIGNIN_LIMIT"); !v.empty()) {
    auto n = parseInt(v);
    if (!n) return fail("KELVANE_SIGNIN_LIMIT", n.error());
    // Unlike the connection limit above, 0 is accepted here.
    if (*n < 0) return fail("KELVANE_SIGNIN_LIMIT: must be 0 (off) or more");
    c.signInLimit = *n;
  }
  struct DbKnob {
    std::string_view name;
    std::chrono::milliseconds* value;
  };
  for (auto [name, value] : {DbKnob{"KELVANE_DB_CONNECT_TIMEOUT", &c.dbLimits.connect},
                             DbKnob{"KELVANE_DB_STATEMENT_TIMEOUT", &c.dbLimits.statement}}) {
    std::string v = env(name);
    if (v.empty()) continue;
    auto d = parseDuration(v);
    if (!d) return fail(name, d.error());
    // The test is on the exact duration, before rounding: 500 microseconds is refused, while 1.2ms
    // passes and is rounded up to 2ms. Rounding up means the stored limit is not shorter than the
    // one asked for.
    if (*d < std::chrono::milliseconds(1))
      return fail(fmt::format("{}: must be 1ms or more", name));
    *value = std::chrono::ceil<std::chrono::milliseconds>(*d);
  }
  c.credFile = env("GIT_CREDENTIALS");
  // Must follow the reading of GIT_ROOT, or the default path would be built on the wrong root.
  if (c.credFile.empty()) c.credFile = c.gitRoot + "/.github-credentials";
  std::string fronts = env("KELVANE_FRONT_ADDRESSES");
  for (char& ch : fronts) {
    if (ch == ',') ch = ' ';
  }
  std::string_view rest = fronts;
  // Trimming at the top of each pass skips runs of separators, so doubled or trailing commas yield
  // no empty address.
  while (!(rest = trimSpace(rest)).empty()) {
    size_t end = rest.find_first_of(" \t");
    std::string_view addr = rest.substr(0, end);
    if (!isIPAddress(addr)) {
      return fail(fmt::format("KELVANE_FRONT_ADDRESSES: {} is not an IP address", quote(addr)));
    }
    if (isLoopback(addr)) {
      return fail(fmt::format(
          "KELVANE_FRONT_ADDRESSES: {} is loopback, which every local process can use; a front "
          "on this host reaches the farmer through KELVANE_LISTEN_SOCKET",
          quote(addr)));
    }
    c.frontAddresses.emplace_back(addr);
    // For the last address end is npos, and substr would throw on it; the empty view ends the loop
    // instead.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  for (std::string_view name : kSSOVariables) {
    // Only variables with a value are stored, so a name absent from ssoEnv was unset or empty.
    if (std::string v = env(name); !v.empty()) c.ssoEnv.emplace(name, std::move(v));
  }
  return c;
}

}  // namespace kelvane::farmer
