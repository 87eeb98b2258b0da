// The HTTP client: requests to the farmer from the runner and the command-line client, over
// one shared pool of connections. Nothing outside this folder sees the library underneath.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvane::httpclient {

// Kinds of transport failures that callers tell apart (recognised with findKind):
// the request ran out of time, the peer closed the connection without a whole answer, the
// peer reset the connection.
extern const ErrorKind kTimeout;
extern const ErrorKind kEndOfInput;
extern const ErrorKind kConnectionReset;
// The request itself could not be made: a header or method that would break the request's
// framing, a URL that does not parse. Nothing was sent.
extern const ErrorKind kBadRequest;

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  // An absolute http or https URL.
  std::string url{};
  std::vector<Header> headers{};
  // Sent as the body when set (also when empty).
  std::optional<std::string> body{};
  // When set, the answer's body is handed here piece by piece instead of being kept in
  // Response::body. An error from the sink ends the request with that error.
  std::function<Status(std::string_view)> bodySink{};
  // When set, called once with the final answer's status, reason and headers (its body still
  // empty) before the first piece of the body is taken; for an answer without a body, before
  // send returns. An error ends the request with that error. Lets a caller choose what to do
  // with a body (stream it, keep a little of it) by its status and type.
  std::function<Status(const struct Response&)> onHead{};
  // The longest body kept in Response::body; a longer one fails the request.
  size_t maxBody = std::numeric_limits<size_t>::max();
};

struct Response {
  int status = 0;
  // The reason phrase of the status line ("Not Found"); may be empty.
  std::string reason;
  std::vector<Header> headers;
  std::string body;

  // The first value of the header, matched regardless of letter case; "" when absent.
  std::string header(std::string_view name) const;
};

// Settings of the shared pool of connections.
struct PoolOptions {
  // Establishing a connection, TLS handshake included.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // TCP keep-alive probes on idle connections: first after this long, then this often.
  std::chrono::seconds keepAlive = std::chrono::seconds(30);
  // The most idle connections kept in all.
  long maxIdle = 100;
  // Idle connections older than this are closed rather than reused.
  std::chrono::seconds idleTimeout = std::chrono::seconds(90);
  // How long a request with a large body waits for "100 Continue" before sending it anyway.
  std::chrono::milliseconds expectContinue = std::chrono::seconds(1);
};

// The connection pool (and name-resolution cache) shared by clients. Proxies are never used,
// whatever the environment says.
class Pool {
 public:
  explicit Pool(PoolOptions opts = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const PoolOptions& options() const { return opts_; }

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  PoolOptions opts_;
  std::unique_ptr<Impl> impl_;
};

// Sends requests through a pool, each limited to a whole-request time (connection, request and
// answer body together); zero means no limit. Safe to use from many threads at once.
class Client {
 public:
  Client(std::shared_ptr<Pool> pool, std::chrono::nanoseconds timeout)
      : pool_(std::move(pool)), timeout_(timeout) {}

  std::chrono::nanoseconds timeout() const { return timeout_; }

  // Any answer the server sent, whatever its status, is a Response. Failures to get one are
  // errors: the context's own when it ended first, otherwise the transport's text (with the
  // kinds above where they apply).
  Result<Response> send(const Context& ctx, const Request& req) const;

 private:
  std::shared_ptr<Pool> pool_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace kelvane::httpclient
