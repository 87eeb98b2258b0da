/*
 * Wraps request handlers and holds the address checks they rest on. Each wrapper moves the next
 * handler into a lambda that does its own work first and then calls next with the same request and
 * response. The origin wrapper leaves its result on the request as a value, while the header
 * wrapper works on the response. The dump wrapper and the dump text ask the same path test, so a
 * body is read just where it will be printed.
 */
#include "farmer/wrappers.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>

#include <memory>

#include "base/text.h"
#include "http/headers.h"
#include "http/response.h"
#include "log/log.h"

namespace kelvane::farmer {

namespace {

// Headers whose values are credentials; never dumped.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Cookie", "Box-Token",
                                                   "Push-Token"};

bool isCredentialHeader(std::string_view name) {
  for (auto h : kCredentialHeaders) {
    if (equalFold(name, h)) return true;
  }
  return false;
}

// The host part of "host:port" or "[v6]:port".
std::string hostOnly(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    if (end != std::string_view::npos) return std::string(addr.substr(1, end - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) {
    return std::string(addr.substr(0, colon));
  }
  return std::string(addr);
}

}  // namespace

bool isIPAddress(std::string_view text) {
  std::string s(text);
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

bool isLoopback(std::string_view text) {
  std::string s(text);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
}

bool isFront(std::string_view host, const std::vector<std::string>& fronts) {
  if (host == http::kUnixSocketPeer) return true;
  for (const auto& f : fronts) {
    if (f == host) return true;
  }
  return false;
}

http::Handler withOrigin(http::Handler next, std::vector<std::string> fronts) {
  return [next = std::move(next), fronts = std::move(fronts)](http::Request& req,
                                                              http::Response& resp) {
    std::string peer = hostOnly(req.remoteAddr());
    std::string location;
    if (isFront(peer, fronts)) {
      std::string fwd = req.header("X-Forwarded-For");
      location = trimSpace(std::string_view(fwd).substr(0, fwd.find(',')));
    }
    // A missing or blank header falls back to the peer. The move has to come after isFront has
    // read peer.
    if (location.empty()) location = std::move(peer);
    req.setValue(
        AuditContext{.Location = std::move(location), .UserAgent = req.header("User-Agent")});
    next(req, resp);
  };
}

const http::Headers& securityHeaders() {
  static const http::Headers headers = [] {
    http::Headers h;
    h.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
    h.set("X-Frame-Options", "DENY");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "same-origin");
    return h;
  }();
  return headers;
}

http::Handler withSecurityHeaders(http::Handler next) {
  // One constant set is shared by the requests instead of being copied for each, and the lambda's
  // shared_ptr keeps it alive.
  auto standing = std::make_shared<const http::Headers>(securityHeaders());
  return [next = std::move(next), standing](http::Request& req, http::Response& resp) {
    resp.setStandingHeaders(standing);
    next(req, resp);
  };
}

bool dumpHidesDetails(std::string_view path) {
  // These are plain prefix tests, so a longer name such as "/apidocs" is hidden as well.
  return path.starts_with("/login") || path.starts_with("/sso") || path.starts_with("/api");
}

std::string dumpRequest(const http::Request& req, std::string_view body) {
  bool hide = dumpHidesDetails(req.path());
  std::string target = req.target();
  if (hide) target = target.substr(0, target.find('?'));
  std::string out = fmt::format("{} {} {}\r\n", req.method(), target, req.proto());
  for (const auto& [name, value] : req.headers().fields()) {
    out += name;
    out += isCredentialHeader(name) ? ": [hidden]" : ": " + value;
    out += "\r\n";
  }
  out += "\r\n";
  if (!hide) out += body;
  return out;
}

http::Handler withDump(http::Handler next, std::function<void(std::string_view)> sink,
                       std::function<size_t(std::string_view path)> bodyLimit) {
  return [next = std::move(next), sink = std::move(sink), bodyLimit = std::move(bodyLimit)](
             http::Request& req, http::Response& resp) {
    std::string body;
    if (!dumpHidesDetails(req.path())) {
      size_t limit = req.bodyLimit();
      req.setBodyLimit(bodyLimit(req.path()));
      auto b = req.readBody();
      // The dump's limit holds for this one read. Restoring it before the error check gives next
      // the request's own limit on both paths.
      req.setBodyLimit(limit);
      if (!b) {
        log::error(req.context(), b.error(), "dumping request");
        next(req, resp);
        return;
      }
      body = std::move(*b);
    }
    sink(dumpRequest(req, body));
    // Reading used up the body, so next needs it put back. For a hidden path nothing was read, and
    // replacing would hand next an empty body.
    if (!dumpHidesDetails(req.path())) req.replaceBody(std::move(body));
    next(req, resp);
  };
}

}  // namespace kelvane::farmer
