/*
 * Carries a page's path through the sign-in by way of a cookie: one function stores it escaped,
 * the other decodes and checks it. The check is made on reading, since a cookie's value comes from
 * the browser.
 */
#include "farmer/accounts/return_to.h"

#include "base/text.h"
#include "base/url.h"

namespace kelvane::farmer::accounts {

bool sameSchemeAndHost(const WebURL& u, const WebURL& base) {
  return u.scheme == base.scheme && equalFold(u.host, base.host);
}

void rememberReturn(http::Response& resp, const http::Request& req, const WebURL& base,
                    const Cookies& cookies) {
  std::string target;
  if (std::string referer = req.header("Ajax-Referer"); !referer.empty()) {
    auto u = parseURL(referer);
    // A page on another origin leaves the response without a return cookie.
    if (!u || !sameSchemeAndHost(*u, base)) return;
    target = pathEscape(u->path.empty() ? "/" : u->path);
    if (!u->rawQuery.empty()) target += "?" + u->rawQuery;
  } else {
    if (req.method() != "GET" || req.header("Sec-Fetch-Dest") != "document") return;
    // The request URI as the browser sent it (escapes and all).
    target = req.target().starts_with('/') ? req.target() : pathEscape(req.path());
    if (!req.target().starts_with('/') && !req.rawQuery().empty()) target += "?" + req.rawQuery();
  }
  if (target == "/") return;
  cookies.set(resp, kReturnCookie, queryEscape(target), kShortCookieLife);
}

std::string returnTo(std::string_view value) {
  auto path = unescape(value, true);
  if (!path) return "";
  // Browsers read "//host" as another site's address and treat a backslash like a slash, so both
  // openings would leave this origin. The test runs on the decoded text, where an escaped slash is
  // already visible.
  if (!path->starts_with('/') || path->starts_with("//") || path->starts_with("/\\")) return "";
  auto u = parseURL(*path);
  if (!u || !u->scheme.empty() || !u->host.empty()) return "";
  return *path;
}

}  // namespace kelvane::farmer::accounts
