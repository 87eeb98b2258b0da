/*
 * Builds Set-Cookie header values from checked parts: formatSetCookie tests name, value and path
 * character by character before it joins them, and setCookie adds the result to the headers.
 */
#include "http/cookie.h"

#include <cstring>

#include "log/log.h"

namespace kelvane::http {

namespace {

// strchr would also match the terminating zero of its list, but c > ' ' has ruled out a zero byte
// by then.
bool tokenChar(unsigned char c) {
  return c > ' ' && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool valueChar(unsigned char c) {
  return c > ' ' && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
}

// Looser than valueChar: spaces, quotes and commas pass, while ';' would start a new attribute and
// control characters could break the line.
bool pathChar(unsigned char c) { return c >= ' ' && c < 0x7f && c != ';'; }

}  // namespace

Result<std::string> formatSetCookie(const SetCookie& c) {
  if (c.name.empty()) return fail("cookie without a name");
  for (unsigned char ch : c.name) {
    if (!tokenChar(ch)) return fail("cookie name " + c.name + " is not a token");
  }
  for (unsigned char ch : c.value) {
    // Names the cookie but not its value, which keeps the value out of setCookie's log line.
    if (!valueChar(ch)) return fail("cookie " + c.name + ": value holds a forbidden character");
  }
  for (unsigned char ch : c.path) {
    if (!pathChar(ch)) return fail("cookie " + c.name + ": path holds a forbidden character");
  }
  std::string out = c.name + "=" + c.value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (c.maxAge >= 0) out += "; Max-Age=" + std::to_string(c.maxAge);
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.sameSite) {
    case SameSite::unset:
      break;
    case SameSite::lax:
      out += "; SameSite=Lax";
      break;
    case SameSite::strict:
      out += "; SameSite=Strict";
      break;
    case SameSite::none:
      out += "; SameSite=None";
      break;
  }
  return out;
}

void setCookie(Headers& h, const SetCookie& c) {
  auto line = formatSetCookie(c);
  if (!line) {
    static const Context ctx = Context::background();
    log::fatalkv(ctx, "at", "setCookie", "error", line.error());
  }
  // Added rather than set, so cookies set earlier keep their own header lines.
  h.add("Set-Cookie", std::move(*line));
}

}  // namespace kelvane::http
