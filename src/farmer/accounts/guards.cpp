/*
 * Wraps route handlers so that the inner one runs only after a check has passed. The session and
 * token guards look up the account on each request, so a deactivation takes effect at the next
 * request, and they put it on the request before calling the inner handler. A lookup error ends in
 * 500 and is kept apart from a lookup that found nobody.
 */
#include "farmer/accounts/guards.h"

#include "farmer/accounts/return_to.h"
#include "farmer/accounts/tokens.h"
#include "farmer/site.h"
#include "http/response.h"

namespace kelvane::farmer::accounts {

bool sameOrigin(const http::Request& req, const WebURL& base) {
  // When present, this header decides alone: "same-site", sent for a sibling subdomain, is refused
  // without a look at Origin.
  if (std::string site = req.header("Sec-Fetch-Site"); !site.empty()) {
    return site == "same-origin" || site == "none";
  }
  // A missing Origin or the literal "null" yields no host, so a write with neither header is
  // refused.
  auto origin = parseURL(req.header("Origin"));
  return origin && !origin->host.empty() && sameSchemeAndHost(*origin, base);
}

http::Handler requireSameOrigin(const WebURL& base, http::Handler next) {
  return [base, next = std::move(next)](http::Request& req, http::Response& resp) {
    const std::string& m = req.method();
    if (m == "GET" || m == "HEAD" || m == "OPTIONS" || sameOrigin(req, base)) {
      next(req, resp);
      return;
    }
    http::httpError(resp, 403, "cross-origin write refused");
  };
}

http::Handler requireLogin(const Sessions& sessions, http::Handler next) {
  // The sessions object is held by reference and must outlive the handler.
  return [&sessions, next = std::move(next)](http::Request& req, http::Response& resp) {
    if (auto id = sessions.sessionAccount(req)) {
      auto a = findAccount(req.context(), sessions.db(), *id);
      if (!a) {
        http::httpError(resp, 500, a.error().message());
        return;
      }
      // A missing or inactive account falls through to the same answers as a request without a
      // session.
      if (authorized(*a)) {
        req.setValue(**a);
        next(req, resp);
        return;
      }
    }
    if (req.header("Accept").find("text/event-stream") != std::string::npos) {
      http::httpError(resp, 401, "session expired");
      return;
    }
    rememberReturn(resp, req, sessions.base(), sessions.cookies());
    redirect(resp, req, sessions.selfURL("login"));
  };
}

http::Handler requireAPIToken(db::Querier& db, http::Handler next) {
  return [&db, next = std::move(next)](http::Request& req, http::Response& resp) {
    constexpr std::string_view kScheme = "Bearer ";
    std::string auth = req.header("Authorization");
    if (!auth.starts_with(kScheme)) {
      resp.headers().set("WWW-Authenticate", "Bearer realm=\"kelvane\"");
      http::httpError(resp, 401, "unauthorized");
      return;
    }
    std::string_view token = std::string_view(auth).substr(kScheme.size());
    auto holder = checkToken(req.context(), db, token, TokenChannel::api);
    if (!holder) {
      http::httpError(resp, 500, holder.error().message());
      return;
    }
    if (!*holder) {
      http::httpError(resp, 401, "unauthorized");
      return;
    }
    // The match is exact: a longer path such as "/api/deploys/7" is checked as ordinary API use.
    TokenUse use = req.path() == "/api/deploys" ? TokenUse::deploys : TokenUse::api;
    if (auto refused = scopeRefusal((*holder)->scope, use)) {
      http::httpError(resp, 403, std::string(*refused));
      return;
    }
    req.setValue((*holder)->account);
    next(req, resp);
  };
}

}  // namespace kelvane::farmer::accounts
