// HTML answers: whole pages, and fragments (one live region) with a content ETag and 304.
#pragma once

#include <string>
#include <string_view>

#include "farmer/render/views.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::render {

// A whole page: the view wrapped in the layout, with the given status. A render error is
// logged ("rendering <view>") and answered 500 "template error"; nothing of the page is sent.
void writePageStatus(const Views& views, http::Response& resp, http::Request& req, int status,
                     std::string_view name, std::string_view title, const wev::Map& locals);

// The "not found" page in the layout (the site's header, a short text, a link home), 404.
void writeNotFound(const Views& views, http::Response& resp, http::Request& req);

// One region: the view alone, 200 with an ETag of its content (unless the response has one
// already), or 304 when the request's If-None-Match is that ETag.
void writeFragment(const Views& views, http::Response& resp, http::Request& req,
                   std::string_view name, const wev::Map& locals);

// The ETag of a fragment: the first 16 bytes of the SHA-256 of the HTML with every time
// element emptied (its opening tag kept), in lower-case hex inside double quotes. Relative
// ages change without changing it.
std::string fragmentETag(std::string_view html);

// Sets the ETag (unless it is empty) and answers 304 when If-None-Match is exactly it; true
// when the response is done.
bool notModified(http::Response& resp, http::Request& req, std::string_view etag);

}  // namespace kelvane::farmer::render
