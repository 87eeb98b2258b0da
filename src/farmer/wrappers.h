// The wrappers around the farmer's whole route table: the security headers every answer
// carries, the origin recorder (every request learns where it came from, for the audit trail)
// and the request dump (DUMP).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace kelvane::farmer {

// The pages' policy: nothing of another origin runs, styles or loads, no script or style is
// written inline (the pages' own files satisfy it), forms post only to the farmer, and no page
// of any origin may frame one: a framed page signed in can be clicked through (a token revoked
// by a click a framing page steered).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// What every answer of the farmer carries: the policy above, its frame refusal again for
// browsers that predate it (X-Frame-Options), no content-type sniffing, and no Referer beyond
// the farmer's own origin.
const http::Headers& securityHeaders();

// Makes every answer carry securityHeaders(), however it comes about: pages, fragments, the
// API, static files, redirects, refusals, and the server's own answer to a handler that failed
// or a body too large. A handler may still set one of those fields itself. The outermost
// wrapper, so that it is in place before anything can answer.
http::Handler withSecurityHeaders(http::Handler next);

// Where a request came from, for the audit trail; attached to every request by withOrigin.
struct AuditContext {
  std::string Location;   // the client's address (see withOrigin)
  std::string UserAgent;  // the User-Agent header
};

// Attaches the AuditContext, then calls next. The client's address is the peer's, except that
// a request from the front web server names the client in the first X-Forwarded-For entry:
// one that came through the farmer's Unix socket (which only the front's user may open), or
// from one of fronts (a front on another machine). From anyone else, loopback included (any
// process on the farmer's host can reach that), the header is the client's own word and is
// ignored.
http::Handler withOrigin(http::Handler next, std::vector<std::string> fronts = {});

// Whether a peer ("127.0.0.1", "::1", no port; http::kUnixSocketPeer for the Unix socket) is
// the front web server: the Unix socket's, or one of fronts.
bool isFront(std::string_view host, const std::vector<std::string>& fronts);

// Whether text is an IPv4 or IPv6 address.
bool isIPAddress(std::string_view text);

// Whether text is a loopback address (127.0.0.0/8, ::1, or IPv4 loopback mapped into IPv6).
bool isLoopback(std::string_view text);

// The dump of one request: request line, headers, an empty line and the body. The values of
// credential headers are left out whatever their letter case, and for sign-in and API paths
// (/login…, /sso…, /api…) so are the query and the body, which carry codes and tokens.
std::string dumpRequest(const http::Request& req, std::string_view body);
// Whether a path's query and body stay out of dumps.
bool dumpHidesDetails(std::string_view path);

// Writes every request's dump to sink before calling next. The body is read (within
// bodyLimit(path)) and put back for next; a failure to dump is logged and the request served.
http::Handler withDump(http::Handler next, std::function<void(std::string_view)> sink,
                       std::function<size_t(std::string_view path)> bodyLimit);

}  // namespace kelvane::farmer
