// The way back after signing in: the page that sent a person to the sign-in page is kept in a
// short-lived cookie, and only a path on the farmer's own origin is ever followed.
#pragma once

#include <string>
#include <string_view>

#include "farmer/accounts/cookies.h"
#include "farmer/config.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::accounts {

// Remembers where the request was going: for a fetch by the page script, the page it ran on
// (Ajax-Referer, when on base's scheme and host); for a browser's navigation (GET, Sec-Fetch-
// Dest "document"), the request's own path and query. Home ("/") and anything else are not
// remembered.
void rememberReturn(http::Response& resp, const http::Request& req, const WebURL& base,
                    const Cookies& cookies);

// The path a return cookie's value names, or "" (read as "/") unless it is a path on this
// origin: it must start with "/" but not "//" or "/\", and parse with no scheme and no host.
std::string returnTo(std::string_view value);

// Whether u has base's scheme and host (with port).
bool sameSchemeAndHost(const WebURL& u, const WebURL& base);

}  // namespace kelvane::farmer::accounts
