// The wrappers around the farmer's whole route table: the origin recorder (every request
// learns where it came from, for the audit trail) and the request dump (DUMP).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/server.h"

namespace kelvane::farmer {

// Where a request came from, for the audit trail; attached to every request by withOrigin.
struct AuditContext {
  std::string Location;   // the first X-Forwarded-For entry, else the peer's address
  std::string UserAgent;  // the User-Agent header
};

// Attaches the AuditContext, then calls next.
http::Handler withOrigin(http::Handler next);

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
