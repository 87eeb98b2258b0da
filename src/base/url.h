// Web addresses: the one URL parser (for settings, browser headers and the clients' addresses)
// and the percent escapes of paths and query values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane {

// A URL reference, absolute or relative, split the usual way.
struct URL {
  std::string scheme{};  // lower case; empty in a relative reference
  std::string opaque{};  // what follows "scheme:" when it is not a path ("mailto:x")
  std::string user{};    // the userinfo before '@', as written
  std::string host{};    // as written, with its port ("[::1]:8080")
  std::string path{};    // decoded
  std::string rawQuery{};
  std::string fragment{};  // decoded

  // host without its port, an IPv6 address without its brackets.
  std::string_view hostname() const;
  // The port's digits, "" when none is written.
  std::string_view port() const;
  // The address as text, the path and fragment escaped.
  std::string string() const;
};

// Parses a URL reference. It refuses control characters anywhere, a host name holding anything
// but letters, digits, "-._~" and non-ASCII bytes, an IPv6 address that is not one, a port that
// is not a number from 0 to 65535, a bad percent escape in the path or fragment, and a relative
// path whose first segment holds a colon. A space is refused in the host only: callers check
// decoded paths ("/web app") with it. Errors read `parse "<text>": <reason>`.
Result<URL> parseURL(std::string_view text);

// parseURL for an address to connect to: it must have a scheme and a host name (error
// `parse "<text>": want scheme://host`), and holds no space anywhere, which neither git nor the
// HTTP client would take.
Result<URL> parseAbsoluteURL(std::string_view text);

// Decodes %XX escapes; with plusIsSpace, '+' becomes ' ' (query form). Error:
// `invalid URL escape "%zz"`.
Result<std::string> unescape(std::string_view s, bool plusIsSpace);

// Escapes s for use as a query key or value ("a b&c" → "a+b%26c").
std::string queryEscape(std::string_view s);

// Escapes s for use as a URL path, keeping '/'.
std::string pathEscape(std::string_view s);

}  // namespace kelvane
