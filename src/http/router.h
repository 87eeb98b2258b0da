// Routing by path: exact paths and subtrees, with guards as handler wrappers.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "http/server.h"

namespace kelvane::http {

// A guard or other wrapper: takes the handler it protects, returns the guarded one.
using Wrapper = std::function<Handler(Handler)>;

// A path ending in '/' matches itself and everything below it; any other path matches only
// itself; the longest match wins. A request for the bare form of a subtree ("/checks" when
// only "/checks/" is registered) is redirected to the slash form with its query. A path that
// is not clean ("//a", "/a/../b") is redirected to its clean form. Anything else answers 404
// "404 page not found". Methods are the handlers' business.
class Router {
 public:
  // Registering the same path twice replaces the first handler.
  void handle(std::string path, Handler h);
  // The handler a request for path would reach, or nullptr.
  const Handler* match(std::string_view path) const;
  void serve(Request& req, Response& resp) const;
  // The router as a handler; it must outlive the handler.
  Handler handler() const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// h behind the given wrappers; the first one listed runs first.
Handler guarded(Handler h, std::span<const Wrapper> wrappers);
Handler guarded(Handler h, std::initializer_list<Wrapper> wrappers);

// A wrapper that sets the request body limit before h runs.
Handler withBodyLimit(size_t limit, Handler h);

// Answers status (a 3xx) with Location url; GET and HEAD also get a short HTML body.
void httpRedirect(Request& req, Response& resp, std::string_view url, int status);

}  // namespace kelvane::http
