// Cookies the server sets: the Set-Cookie header line and its attributes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"

namespace kelvane::http {

enum class SameSite { unset, lax, strict, none };

struct SetCookie {
  std::string name{};
  std::string value{};
  std::string path{};
  // Seconds the browser keeps it: positive writes Max-Age=n; 0 writes Max-Age=0, which deletes
  // the cookie at once; negative writes no Max-Age (a cookie for the browser's session).
  long long maxAge = -1;
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::unset;
};

// The header value: "name=value; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax". Fails
// on a name that is not a token or a value that a cookie cannot carry (controls, space, '"',
// ',', ';', '\\'), which would break the header.
Result<std::string> formatSetCookie(const SetCookie& c);

// Adds the Set-Cookie header; a cookie that cannot be written is a programming error and ends
// the process with a log line.
void setCookie(Headers& h, const SetCookie& c);

}  // namespace kelvane::http
