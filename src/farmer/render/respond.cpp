/*
 * Sends rendered views as HTML responses. The view is rendered into a string before any header or
 * status goes out, so a failed render can still become a clean 500. A fragment then passes through
 * the ETag check, which may end the response with 304, while a page is sent with the status its
 * caller chose. A failed body write is logged and nothing more, since the status has already been
 * sent.
 */
#include "farmer/render/respond.h"

#include <fmt/core.h>

#include "base/digest.h"
#include "log/log.h"

namespace kelvane::farmer::render {

namespace {

void setContentHeaders(http::Response& resp) {
  resp.headers().set("Content-Type", "text/html; charset=utf-8");
  resp.headers().set("Content-Language", "en");
}

void renderFailed(http::Response& resp, http::Request& req, std::string_view name,
                  const Error& err) {
  log::error(req.context(), err, "rendering " + std::string(name));
  http::httpError(resp, 500, "template error");
}

}  // namespace

void writePageStatus(const Views& views, http::Response& resp, http::Request& req, int status,
                     std::string_view name, std::string_view title, const wev::Map& locals) {
  auto html = views.renderPage(name, title, locals);
  if (!html) {
    renderFailed(resp, req, name, html.error());
    return;
  }
  setContentHeaders(resp);
  // The whole page is known: its length saves the chunk framing.
  resp.headers().set("Content-Length", std::to_string(html->size()));
  resp.writeHeader(status);
  if (auto st = resp.write(*html); !st)
    log::error(req.context(), st.error(), "writing " + std::string(name));
}

void writeNotFound(const Views& views, http::Response& resp, http::Request& req) {
  writePageStatus(views, resp, req, 404, "notfound", "not found", wev::Map{});
}

void writeFragment(const Views& views, http::Response& resp, http::Request& req,
                   std::string_view name, const wev::Map& locals) {
  auto html = views.renderTo(name, locals, 0);
  if (!html) {
    renderFailed(resp, req, name, html.error());
    return;
  }
  // An ETag already on the response was set by the caller, which has compared it with the request,
  // so the content is not hashed again. Otherwise the hash of the fragment decides between 304 and
  // 200.
  if (!resp.headers().has("ETag") && notModified(resp, req, fragmentETag(*html))) return;
  setContentHeaders(resp);
  resp.headers().set("Content-Length", std::to_string(html->size()));
  resp.writeHeader(200);
  if (auto st = resp.write(*html); !st)
    log::error(req.context(), st.error(), "writing " + std::string(name));
}

std::string fragmentETag(std::string_view html) {
  // (?s)(<time[^>]*>).*?</time> becomes $1</time>
  std::string stripped;
  stripped.reserve(html.size());
  size_t pos = 0;
  while (true) {
    size_t open = html.find("<time", pos);
    if (open == std::string_view::npos) break;
    size_t gt = html.find('>', open + 5);
    if (gt == std::string_view::npos) break;
    size_t close = html.find("</time>", gt + 1);
    // An unfinished time element ends the loop, and the text from pos on is kept unchanged.
    if (close == std::string_view::npos) break;
    // Copies up to and including the opening tag and drops the text after it: <time
    // datetime="x">5m ago</time> becomes <time datetime="x"></time>.
    stripped.append(html.substr(pos, gt + 1 - pos));
    stripped.append("</time>");
    pos = close + 7;
  }
  stripped.append(html.substr(pos));
  return "\"" + sha256Hex(stripped).substr(0, 32) + "\"";
}

bool notModified(http::Response& resp, http::Request& req, std::string_view etag) {
  if (etag.empty()) return false;
  resp.headers().set("ETag", std::string(etag));
  // The header set above stays on the response when the tags differ, so the full answer carries
  // the new ETag.
  if (req.header("If-None-Match") != etag) return false;
  resp.writeHeader(304);
  return true;
}

}  // namespace kelvane::farmer::render
