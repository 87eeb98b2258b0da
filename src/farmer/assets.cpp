/*
 * Names each asset after a hash of its bytes and serves it from a map of URL to content.
 * Assets::add must run before mount, because mount registers routes just for the entries present
 * at that moment. The assets share one Last-Modified, the time processStart first read.
 */
#include "farmer/assets.h"

#include <fmt/core.h>

#include "base/digest.h"
#include "http/serve_content.h"

namespace kelvane::farmer {

std::string staticURL(std::string_view name, std::string_view ext, std::string_view content) {
  return fmt::format("/static/{}-{}.{}", name, md5Hex(content).substr(0, 8), ext);
}

std::string assetURL(std::string_view content, std::string_view ext) {
  return staticURL("a", ext, content);
}

std::chrono::system_clock::time_point processStart() {
  static const auto start = std::chrono::system_clock::now();
  return start;
}

std::string Assets::add(std::string_view ext, std::string_view content) {
  processStart();  // fixed no later than the first asset
  std::string url = assetURL(content, ext);
  byURL_[url] = content;
  return url;
}

void Assets::serve(http::Request& req, http::Response& resp, std::string_view url,
                   std::string_view content) {
  http::serveContent(req, resp, url, processStart(), content);
}

void Assets::mount(http::Router& router) const {
  for (const auto& [url, content] : byURL_) {
    // The handler owns its copy of the URL, but content is a view: the bytes themselves must
    // outlive the router's use of it.
    router.handle(url, [url = url, content = content](http::Request& req, http::Response& resp) {
      serve(req, resp, url, content);
    });
  }
}

}  // namespace kelvane::farmer
