/*
 * Answers for one live region, trying the cheapest step first: the section's own ETag, then its
 * locals, then the rendered fragment.
 */
#include "farmer/render/section.h"

#include "farmer/render/respond.h"
#include "http/response.h"

namespace kelvane::farmer::render {

void writeSection(const Views& views, http::Response& resp, http::Request& req,
                  std::string_view name, const Section& section, const core::Change* change) {
  // Without a match, notModified leaves a non-empty ETag on the response, and writeFragment keeps
  // it instead of hashing the content.
  if (section.etag && change && notModified(resp, req, section.etag(*change))) return;
  auto locals = section.locals(req, change);
  if (!locals) {
    http::httpError(resp, 500, locals.error().message());
    return;
  }
  writeFragment(views, resp, req, name, *locals);
}

http::Handler liveHandler(const Views& views, const SectionTable& table) {
  return [&views, &table](http::Request& req, http::Response& resp) {
    std::string_view path = req.path();
    if (path.starts_with("/live/")) {
      auto it = table.find(path.substr(6));
      if (it != table.end()) {
        // With no change to pass, the section's own ETag is skipped and the content hash is used.
        writeSection(views, resp, req, it->first, it->second, nullptr);
        return;
      }
    }
    http::httpError(resp, 404, "404 page not found");
  };
}

}  // namespace kelvane::farmer::render
