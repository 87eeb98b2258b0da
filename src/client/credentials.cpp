/*
 * Reads and writes one credential through git's own credential commands, with scheme and host as
 * the key. password() and approve() both run checkValues first, then hand the fields to runGit on
 * standard input, closed by the blank line that ends a request. Because the token travels on
 * standard input, it is in neither git's argument list nor the error text runGit builds from those
 * arguments.
 */
#include "client/credentials.h"

#include <fmt/core.h>

#include "client/git_call.h"

namespace kelvane::client {

namespace {

// git's credential protocol is one "key=value" per line: a line break or NUL inside a value
// would end it early and let the rest be read as keys of its own (another host, another
// password).
Status checkValues(std::string_view verb,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (const auto& [key, value] : values) {
    // The explicit length keeps the NUL in the set; a string_view made from the bare literal would
    // stop before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return fail(fmt::format(
          "git credential {}: the {} holds a line break or NUL byte; refusing it", verb, key));
    }
  }
  return ok();
}

}  // namespace

Result<std::string> password(const FarmerURL& base) {
  if (auto st = checkValues("fill", {{"protocol", base.scheme}, {"host", base.host}}); !st) {
    return fail(st.error());
  }
  GitOutcome o =
      runGit({.args = {"credential", "fill"},
              .stdinData = fmt::format("protocol={}\nhost={}\n\n", base.scheme, base.host),
              .env = {"GIT_TERMINAL_PROMPT=0"},
              .stderrToUser = true});
  // runGit puts the process error under each failure as its cause, so the dereference holds.
  if (!o.status) return fail("git credential fill", *o.status.error().cause());
  std::string_view out = o.out;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    // Without a newline nl is npos and substr takes the rest, so an unterminated last line is
    // still read before the loop ends.
    std::string_view line = out.substr(0, nl);
    // 9 is the length of "password=", so "password=a=b" gives "a=b".
    if (line.starts_with("password=")) return std::string(line.substr(9));
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return fail("git credential fill returned no password for " + base.host);
}

Status approve(const FarmerURL& base, std::string_view user, std::string_view password) {
  if (auto st = checkValues("approve", {{"protocol", base.scheme},
                                        {"host", base.host},
                                        {"username", user},
                                        {"password", password}});
      !st) {
    return st;
  }
  GitOutcome o =
      runGit({.args = {"credential", "approve"},
              .stdinData = fmt::format("protocol={}\nhost={}\nusername={}\npassword={}\n\n",
                                       base.scheme, base.host, user, password),
              .stderrToUser = true});
  if (!o.status) return fail("git credential approve", *o.status.error().cause());
  return ok();
}

}  // namespace kelvane::client
