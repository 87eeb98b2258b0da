// Answering with fixed bytes: content type, Last-Modified, conditional and range requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace kelvane::http {

// The content type for a file name's extension ("a.css" → "text/css; charset=utf-8"), or
// "application/octet-stream" when the extension is unknown.
std::string contentTypeByName(std::string_view name);

// RFC 7231 date ("Sun, 06 Nov 1994 08:49:37 GMT") and its parser (also the obsolete forms).
std::string formatHTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s);

// Answers GET and HEAD for content named name (its extension gives the content type unless
// the handler set one) modified at modtime: If-Modified-Since and If-Unmodified-Since (and
// If-None-Match, If-Match, If-Range when the handler set an ETag) give 304 or 412; a single
// byte range gives 206 with Content-Range, an unsatisfiable one 416; several ranges are
// answered with the whole content. content must outlive the call only.
void serveContent(Request& req, Response& resp, std::string_view name,
                  std::chrono::system_clock::time_point modtime, std::string_view content);

}  // namespace kelvane::http
