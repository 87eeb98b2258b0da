// The HTTP layer: a thread-per-connection HTTP/1.1 server, routing, requests and responses,
// streamed responses, static content and JSON handlers. Nothing outside this folder sees the
// parser underneath.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::http {

using Handler = std::function<void(Request&, Response&)>;

// Request::remoteAddr of a request that came through the server's Unix socket (listenUnix):
// the peer is whoever may open the socket, which has no address.
inline constexpr std::string_view kUnixSocketPeer = "unix";

struct ServerOptions {
  // From the moment a connection waits for a request until its header block is complete;
  // an idle keep-alive connection is closed after it too. Bodies, responses and streams
  // have no limit of their own.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(30);
  // A connection whose write has made no progress for this long is closed: a client that
  // stops reading cannot hold its thread. A stream that is being read runs without limit.
  std::chrono::milliseconds writeStall = std::chrono::minutes(1);
  // Connections served at once, each on a thread of its own; beyond it a new connection is
  // answered 503 and closed. The default holds 2,000 boxes with a long poll and a live poll
  // each plus 2,000 watching pages, with room, in well under 20,000 descriptors.
  size_t maxConnections = 10000;
  size_t maxHeaderBytes = 1 << 20;
  // The default limit of Request::read; handlers and wrappers may change it per request.
  size_t bodyLimit = 1 << 20;
  // Stack of each connection's thread.
  size_t threadStackBytes = 256 << 10;
};

// Accepts connections on one thread and serves each on its own thread, its requests in
// order, up to ServerOptions::maxConnections at once. While a handler runs, a monitor thread
// watches the client and cancels the request's context when it hangs up. Nothing a client
// sends ends the process: a request that cannot be read is answered 4xx and its connection
// closed.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; host "" means every interface, port 0 picks a free port.
  Status listen(std::string_view host, uint16_t port);
  // Listens on a Unix socket at path as well, mode 0660, its group the named one when group
  // is not empty (else the process's): who may open it is decided there and by the
  // directories above it. A stale socket file left at path is replaced; one that a server
  // still answers on, or a file of another kind, is an error. The file goes at stop().
  Status listenUnix(std::string_view path, std::string_view group = {});
  // The bound port, once listening.
  uint16_t port() const;
  // Accepts on every listener until stop(); returns the error that ended accepting, or ok
  // after stop().
  Status serve();
  // serve() on a thread of the server's own.
  void start();
  // Stops accepting, cancels the contexts of running requests, closes every connection and
  // waits until their threads have ended.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvane::http
