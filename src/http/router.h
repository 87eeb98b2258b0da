// Routing by path: exact paths and subtrees, with guards as handler wrappers.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace kelvane::http {

// The methods of a route that only shows something.
inline const std::initializer_list<std::string_view> kGetOrHead = {"GET", "HEAD"};

// A guard or other wrapper: takes the handler it protects, returns the guarded one.
using Wrapper = std::function<Handler(Handler)>;

// A path ending in '/' matches itself and everything below it; any other path matches only
// itself; the longest match wins. A request for the bare form of a subtree ("/checks" when
// only "/checks/" is registered) is redirected to the slash form with its query. A path that
// is not clean ("//a", "/a/../b") is redirected to its clean form. Anything else answers 404
// "404 page not found". A route registered with its methods answers any other method 405
// "method not allowed" with an Allow header listing them, before its handler runs; a route
// registered without them leaves methods to its handler.
class Router {
 public:
  // Registering the same path twice replaces the first handler.
  void handle(std::string path, Handler h);
  void handle(std::string path, std::initializer_list<std::string_view> methods, Handler h);
  // The handler a request for path would reach, or nullptr.
  const Handler* match(std::string_view path) const;
  void serve(Request& req, Response& resp) const;
  // The router as a handler; it must outlive the handler.
  Handler handler() const;

 private:
  struct Route {
    Handler handler;
    std::vector<std::string> methods;  // empty: every method reaches the handler
    std::string allow;                 // the Allow header of a 405
  };
  const Route* route(std::string_view path) const;
  std::map<std::string, Route, std::less<>> routes_;
};

// h behind the given wrappers; the first one listed runs first.
Handler guarded(Handler h, std::span<const Wrapper> wrappers);
Handler guarded(Handler h, std::initializer_list<Wrapper> wrappers);

// A wrapper that sets the request body limit before h runs.
Handler withBodyLimit(size_t limit, Handler h);

// Answers 405 "method not allowed" with the Allow header allow ("GET, HEAD").
void methodNotAllowed(Response& resp, std::string_view allow);

// Answers status (a 3xx) with Location url; GET and HEAD also get a short HTML body.
void httpRedirect(Request& req, Response& resp, std::string_view url, int status);

}  // namespace kelvane::http
