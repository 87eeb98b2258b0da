/*
 * Builds absolute links on the farmer's own address and sends the poster of a form on to its next
 * page.
 */
#include "farmer/site.h"

#include "http/router.h"
#include "http/url.h"

namespace kelvane::farmer {

std::string selfURL(const WebURL& base, std::string_view path) {
  WebURL u = base;
  u.opaque.clear();
  std::string p = http::cleanPath("/" + std::string(path));
  // The root keeps its slash, while "/runs/" becomes "/runs".
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  u.path = std::move(p);
  return u.string();
}

void redirect(http::Response& resp, http::Request& req, std::string_view url) {
  if (req.headers().has("Ajax-Referer")) {
    resp.headers().set("Ajax-Location", std::string(url));
    resp.writeHeader(200);
    return;
  }
  // A 303 makes the browser follow with a GET, so reloading the page does not repeat the post.
  http::httpRedirect(req, resp, url, 303);
}

}  // namespace kelvane::farmer
