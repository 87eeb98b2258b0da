/*
 * Turns environment variables into the runner's Options and stops at the first value it cannot
 * accept. loadOptions reads through a lookup function, for which processEnv supplies the real
 * environment. takeSecret works on the process environment directly and removes what it reads, so
 * a later lookup there finds nothing and the caller must keep the returned value.
 */
#include "runner/options.h"

#include <stdlib.h>
#include <string.h>

#include <cstring>

#include "base/duration.h"
#include "base/url.h"

extern char** environ;

namespace kelvane::runner {

// An unset variable and an empty one both give an empty text, so loadOptions treats them alike.
Env processEnv() {
  return [](std::string_view name) -> std::string {
    const char* v = ::getenv(std::string(name).c_str());
    return v != nullptr ? v : "";
  };
}

// Walks environ itself so that duplicate entries are wiped too; the first non-empty value is
// returned. It changes the environment in place, so no other thread may be using it meanwhile.
std::string takeSecret(const char* name) {
  const size_t n = std::strlen(name);
  std::string value;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    // The test for = after the name keeps BOX_TOKEN from matching BOX_TOKEN_OLD.
    if (std::strncmp(*p, name, n) != 0 || (*p)[n] != '=') continue;
    char* v = *p + n + 1;
    size_t len = std::strlen(v);
    if (value.empty()) value.assign(v, len);
    ::explicit_bzero(v, len);
  }
  ::unsetenv(name);
  return value;
}

Result<Options> loadOptions(const Env& env) {
  Options o;
  o.farmerURL = env("FARMER_URL");
  if (o.farmerURL.empty()) return fail("FARMER_URL is not set");
  if (auto u = parseAbsoluteURL(o.farmerURL); !u) return fail("FARMER_URL", u.error());
  o.boxToken = env("BOX_TOKEN");
  for (std::string_view name : {"BOX_TOKEN", "RUNNER_TOKEN"}) {
    if (env(name) == kPlaceholder) {
      return fail(std::string(name) + " is still the example file's " + std::string(kPlaceholder));
    }
  }
  o.gitURL = env("FARMER_GIT_URL");
  while (!o.gitURL.empty() && o.gitURL.back() == '/') o.gitURL.pop_back();
  if (std::string v = env("RUNNER_USER"); !v.empty()) o.user = v;
  o.token = env("RUNNER_TOKEN");
  for (auto [name, value] : {std::pair<std::string_view, const std::string&>{"RUNNER_USER", o.user},
                             {"RUNNER_TOKEN", o.token}}) {
    // Unsigned, because as a signed char a byte from 0x80 up would be negative and be refused as a
    // control character.
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f) return fail(std::string(name) + " has a control character");
    }
    if (value.size() > kMaxCredential) {
      return fail(std::string(name) + " is longer than " + std::to_string(kMaxCredential) +
                  " bytes");
    }
  }
  // Without a token the git address is not checked and may even be empty.
  if (!o.token.empty()) {
    if (auto u = parseAbsoluteURL(o.gitURL); !u) return fail("FARMER_GIT_URL", u.error());
  }
  o.slot = env("RUNNER_SLOT");
  if (o.slot.find('/') != std::string::npos || o.slot == "." || o.slot == "..") {
    return fail("RUNNER_SLOT must be a plain name, not a path");
  }
  // Trailing slashes are cut down to a single character at the least, so /home/x/ becomes /home/x,
  // while // becomes / and is then refused.
  o.home = env("HOME");
  if (o.home.empty()) return fail("HOME is not set; the work directories live under it");
  while (o.home.size() > 1 && o.home.back() == '/') o.home.pop_back();
  // Checks get an empty directory in its place.
  if (!o.home.starts_with('/') || o.home == "/") {
    return fail("HOME must be an absolute path other than /, not " + o.home);
  }
  o.path = env("PATH");
  if (std::string v = env("RUNNER_SANDBOX"); v == "off") {
    o.sandbox = false;
  } else if (!v.empty() && v != "on") {
    return fail("RUNNER_SANDBOX must be on or off, not " + v);
  }
  if (std::string v = env("JOB_TIMEOUT"); !v.empty()) {
    auto d = parseDuration(v);
    if (!d) return fail("JOB_TIMEOUT", d.error());
    if (d->count() <= 0) return fail("JOB_TIMEOUT must be positive");
    o.jobTimeout = *d;
  }
  // Each entry points into o, so a parsed value is stored straight in its field; an unset variable
  // leaves the default.
  struct Knob {
    std::string_view name;
    std::chrono::nanoseconds* value;
  };
  for (auto [name, value] : {Knob{"KELVANE_RUNNER_PING", &o.timing.ping},
                             Knob{"KELVANE_RUNNER_POLL_RETRY", &o.timing.pollRetry},
                             Knob{"KELVANE_RUNNER_FETCH_RETRY", &o.timing.fetchRetry},
                             Knob{"KELVANE_RUNNER_REPORT_BACKOFF", &o.timing.reportBackoff}}) {
    std::string v = env(name);
    if (v.empty()) continue;
    auto d = parseDuration(v);
    if (!d) return fail(name, d.error());
    if (d->count() <= 0) return fail(std::string(name) + " must be positive");
    *value = *d;
  }
  return o;
}

}  // namespace kelvane::runner
