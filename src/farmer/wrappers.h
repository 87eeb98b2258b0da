// The wrappers around the farmer's whole route table: the origin recorder (every request
// learns where it came from, for the audit trail) and the request dump (DUMP).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace kelvane::farmer {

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
