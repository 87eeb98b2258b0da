/*
 * Chooses a handler by request path and runs it. serve() first redirects paths that need cleaning
 * or a final slash, then asks route() for the entry and checks the method before calling. handle()
 * changes the table that serve() reads with no lock here, so routes are registered before serving
 * starts. The wrappers build handlers around other handlers.
 */
#include "http/router.h"

#include <algorithm>
#include <ranges>

#include "base/text.h"
#include "base/url.h"

namespace kelvane::http {

void Router::handle(std::string path, Handler h) {
  // Registering a path again replaces its route. The empty method list admits every method.
  routes_[std::move(path)] = Route{.handler = std::move(h), .methods = {}, .allow = {}};
}

void Router::handle(std::string path, std::initializer_list<std::string_view> methods, Handler h) {
  Route r{.handler = std::move(h), .methods = {}, .allow = {}};
  auto add = [&](std::string_view m) {
    // Repeats are skipped, so GET, POST, GET gives the Allow text "GET, POST".
    if (std::ranges::find(r.methods, m) != r.methods.end()) return;
    r.methods.emplace_back(m);
    if (!r.allow.empty()) r.allow += ", ";
    r.allow += m;
  };
  for (std::string_view m : methods) add(m);
  routes_[std::move(path)] = std::move(r);
}

const Router::Route* Router::route(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  // Subtrees, from the longest prefix ending in '/'.
  for (size_t i = path.rfind('/'); i != std::string_view::npos;
       i = i == 0 ? std::string_view::npos : path.rfind('/', i - 1)) {
    // "/a/b/c" tries "/a/b/", "/a/", then "/". The loop stops after index 0, where i - 1 would
    // wrap around.
    if (auto it = routes_.find(path.substr(0, i + 1)); it != routes_.end()) return &it->second;
  }
  return nullptr;
}

const Handler* Router::match(std::string_view path) const {
  const Route* r = route(path);
  return r ? &r->handler : nullptr;
}

void Router::serve(Request& req, Response& resp) const {
  const std::string& path = req.path();
  auto withQuery = [&](const std::string& p) {
    // The path was decoded, so it is escaped again for the Location; the query is still as
    // received and is appended unchanged.
    std::string url = pathEscape(p);
    if (!req.rawQuery().empty()) url += "?" + req.rawQuery();
    return url;
  };
  if (req.method() != "CONNECT" && path != "*") {
    if (std::string clean = cleanPath(path); clean != path) {
      return httpRedirect(req, resp, withQuery(clean), 301);
    }
    // With only "/docs/" registered, "/docs" is redirected there; if "/docs" has a route of its
    // own, that one answers.
    if (path.back() != '/' && !routes_.contains(path) && routes_.contains(path + "/")) {
      return httpRedirect(req, resp, withQuery(path + "/"), 301);
    }
  }
  const Route* r = route(path);
  if (!r) return httpError(resp, 404, "404 page not found");
  // Methods must match exactly: a route listing only GET answers HEAD with 405.
  if (!r->methods.empty() && std::ranges::find(r->methods, req.method()) == r->methods.end()) {
    return methodNotAllowed(resp, r->allow);
  }
  r->handler(req, resp);
}

Handler Router::handler() const {
  // Holds a plain pointer to the router, which must outlive the handler.
  return [this](Request& req, Response& resp) { serve(req, resp); };
}

Handler guarded(Handler h, std::span<const Wrapper> wrappers) {
  // Wrapping starts from the last, so wrappers a, b give a(b(h)) and a sees the request first.
  for (const Wrapper& w : std::ranges::reverse_view(wrappers)) h = w(std::move(h));
  return h;
}

Handler guarded(Handler h, std::initializer_list<Wrapper> wrappers) {
  return guarded(std::move(h), std::span<const Wrapper>(wrappers.begin(), wrappers.size()));
}

Handler withBodyLimit(size_t limit, Handler h) {
  return [limit, h = std::move(h)](Request& req, Response& resp) {
    // Set before h runs, so that it governs the first read; a nested withBodyLimit() nearer the
    // handler overrides it.
    req.setBodyLimit(limit);
    h(req, resp);
  };
}

namespace {

std::string_view statusText(int status) {
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "";
  }
}

}  // namespace

void methodNotAllowed(Response& resp, std::string_view allow) {
  resp.headers().set("Allow", std::string(allow));
  httpError(resp, 405, "method not allowed");
}

void httpRedirect(Request& req, Response& resp, std::string_view url, int status) {
  Headers& h = resp.headers();
  h.set("Location", std::string(url));
  // Read before the type is set below, or the link body would never be written. HEAD gets the type
  // without the body, and other methods get neither.
  bool hadType = h.has("Content-Type");
  bool getOrHead = req.method() == "GET" || req.method() == "HEAD";
  if (!hadType && getOrHead) h.set("Content-Type", "text/html; charset=utf-8");
  resp.writeHeader(status);
  if (!hadType && req.method() == "GET") {
    (void)resp.write("<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(status)) +
                     "</a>.\n\n");
  }
}

}  // namespace kelvane::http
