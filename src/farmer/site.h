// The farmer's own address and the answer to a form post, for every folder that builds links
// or redirects.
#pragma once

#include <string>
#include <string_view>

#include "farmer/config.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer {

// An absolute URL on the farmer: base (FARMER_URL) with its path replaced by the cleaned "/" +
// path, without a trailing slash.
std::string selfURL(const WebURL& base, std::string_view path);

// The answer to a form post: 200 with Ajax-Location when the page script posted it (it sends
// Ajax-Referer), otherwise a 303 to url.
void redirect(http::Response& resp, http::Request& req, std::string_view url);

}  // namespace kelvane::farmer
