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
#include "http/url.h"

namespace kelvane::farmer {

namespace {

// The longest path a Unix socket's address holds (sockaddr_un's sun_path, less its NUL).
constexpr size_t kMaxSocketPath = 107;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The escape that breaks unescaping: "%zz", or the cut-off "%a" at the end.
std::string badEscape(std::string_view s) {
  auto hex = [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) {
      return std::string(s.substr(i, 3));
    }
  }
  return std::string(s);
}

Result<std::string> unescapePart(std::string_view s) {
  auto r = http::unescape(s, false);
  if (!r) return fail(fmt::format("invalid URL escape {}", quote(badEscape(s))));
  return r;
}

// Whether an ASCII character may stand in a host name as it is: letters, digits, the unreserved
// marks and the sub-delimiters, ':' and the brackets of an IPv6 address, and '%' (escapes are
// checked on their own). Other bytes (UTF-8) are left to name resolution.
bool hostChar(unsigned char c) {
  if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// host[:port], or [v6]:port. The port must be digits; the host must hold nothing a URL parser
// refuses (a blank, say).
Status checkHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in host");
    port = host.substr(end + 1);
    if (!port.empty() && port[0] != ':') {
      return fail(fmt::format("invalid port {} after host", quote(port)));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  for (size_t i = 1; i < port.size(); i++) {
    if (!isDigit(port[i])) return fail(fmt::format("invalid port {} after host", quote(port)));
  }
  for (char c : host.substr(0, host.size() - port.size())) {
    if (!hostChar(static_cast<unsigned char>(c))) {
      return fail(fmt::format("invalid character {} in host name", quote(std::string(1, c))));
    }
  }
  return ok();
}

Result<WebURL> parseRef(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  WebURL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescapePart(rest.substr(hash + 1));
    if (!frag) return fail(frag.error());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, '+', '-', '.', up to the first ':'.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = asciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (auto st = checkHost(authority); !st) return fail(st.error());
    auto host = unescapePart(authority);
    if (!host) return fail(host.error());
    u.host = std::move(*host);
  }
  auto path = unescapePart(rest);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  return u;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

std::string WebURL::string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !user.empty()) {
      out += "//";
      if (!user.empty()) out += user + "@";
      out += host;
    }
    std::string p = http::pathEscape(path);
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + http::pathEscape(fragment);
  return out;
}

Result<WebURL> parseURL(std::string_view text) {
  auto u = parseRef(text);
  if (!u) return fail(fmt::format("parse {}", quote(text)), u.error());
  return u;
}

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
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v != nullptr ? v : "");
  };
}

Env mapEnv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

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

  auto base = parseURL(env("FARMER_URL"));
  if (!base) return fail("FARMER_URL", base.error());
  c.baseURL = std::move(*base);

  auto r2 = newR2Config(env);
  if (!r2) return fail(r2.error());
  c.r2Backup = *r2;
  if (c.r2Backup) {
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
    if (*on) {
      c.mergePauseStep = env("KELVANE_TEST_MERGE_PAUSE");
    }
  }

  struct Knob {
    std::string_view name;
    std::chrono::nanoseconds* value;
  };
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
    if (d->count() <= 0) return fail(fmt::format("{}: must be positive", name));
    *value = *d;
  }

  if (std::string v = env("GIT_ROOT"); !v.empty()) c.gitRoot = v;
  c.dbURL = env("DATABASE_URL");
  if (std::string v = env("PORT"); !v.empty()) c.port = v;
  c.listenHost = env("KELVANE_LISTEN_HOST");
  c.listenSocket = env("KELVANE_LISTEN_SOCKET");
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
    if (*n <= 0) return fail("KELVANE_MAX_CONNECTIONS: must be positive");
    c.maxConnections = size_t(*n);
  }
  if (std::string v = env("KELVANE_SIGNIN_LIMIT"); !v.empty()) {
    auto n = parseInt(v);
    if (!n) return fail("KELVANE_SIGNIN_LIMIT", n.error());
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
    if (*d < std::chrono::milliseconds(1))
      return fail(fmt::format("{}: must be 1ms or more", name));
    *value = std::chrono::ceil<std::chrono::milliseconds>(*d);
  }
  c.credFile = env("GIT_CREDENTIALS");
  if (c.credFile.empty()) c.credFile = c.gitRoot + "/.github-credentials";
  std::string fronts = env("KELVANE_FRONT_ADDRESSES");
  for (char& ch : fronts) {
    if (ch == ',') ch = ' ';
  }
  std::string_view rest = fronts;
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
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  for (std::string_view name : kSSOVariables) {
    if (std::string v = env(name); !v.empty()) c.ssoEnv.emplace(name, std::move(v));
  }
  return c;
}

}  // namespace kelvane::farmer
