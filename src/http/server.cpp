// The only translation unit that sees Beast: request parsing and the response head.
#include "http/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/text.h"
#include "log/log.h"

namespace kelvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

Error sysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

// A blocking socket as Beast's synchronous read algorithms want it, with an optional
// deadline on reads.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  void setDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        b = *it;
        break;
      }
    }
    if (b.size() == 0) return 0;
    if (deadline_) {
      for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return 0;
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, 1 << 30)));
        if (r > 0) break;
        if (r < 0 && errno != EINTR) {
          ec = error_code(errno, boost::system::system_category());
          return 0;
        }
      }
    }
    for (;;) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return size_t(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes every byte, or fails once the client has taken nothing for the stall limit.
  Status writeAll(std::string_view data) {
    auto deadline = Clock::now() + writeStall_;
    int lastQueued = std::numeric_limits<int>::max();
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        data.remove_prefix(size_t(n));
        deadline = Clock::now() + writeStall_;
        lastQueued = std::numeric_limits<int>::max();
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError("write", errno));
      // The socket is full. poll reports room only once much of the queue is gone, so bytes
      // the client takes off the queue count as progress too.
      int queued = 0;
      if (::ioctl(fd_, SIOCOUTQ, &queued) == 0) {
        if (queued < lastQueued) deadline = Clock::now() + writeStall_;
        lastQueued = queued;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return fail(fmt::format("write: no progress for {}",
                                formatDuration(std::chrono::nanoseconds(writeStall_))));
      }
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 200)));
      if (r < 0 && errno != EINTR) return fail(sysError("write", errno));
    }
    return ok();
  }

  void setWriteStall(std::chrono::milliseconds d) { writeStall_ = d; }

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
  std::chrono::milliseconds writeStall_ = std::chrono::minutes(1);
};

// One thread watches the sockets of running handlers and cancels the request of a client
// that hangs up; the connection's own thread is busy in the handler and would not notice.
// It also holds the connections turned away at the door until their clients have read the
// answer, so that refusing one costs no thread.
class Monitor {
 public:
  Monitor() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
      status_ = fail(sysError("epoll_create1", errno));
      return;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      status_ = fail(sysError("eventfd", errno));
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
      status_ = fail(sysError("epoll_ctl", errno));
      return;
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~Monitor() {
    stop_ = true;
    if (wakeFd_ >= 0) wake();
    if (thread_.joinable()) thread_.join();
    for (auto& [id, l] : lingering_) ::close(l.fd);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (epfd_ >= 0) ::close(epfd_);
  }

  // Why hang-ups cannot be watched, if they cannot: a server must not start without it.
  const Status& status() const { return status_; }

  // Returns the id that unwatch takes; 0 if the socket could not be watched.
  uint64_t watch(int fd, std::shared_ptr<Canceler> cancel) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = nextId_++;
      watched_.emplace(id, std::move(cancel));
    }
    epoll_event ev{};
    // No EPOLLIN: a pipelined next request must not wake us, only the hang-up.
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(mu_);
      watched_.erase(id);
      return 0;
    }
    return id;
  }

  void unwatch(int fd, uint64_t id) {
    if (id == 0) return;
    {
      std::lock_guard lock(mu_);
      watched_.erase(id);
    }
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

  // Takes over a socket whose answer is written: reads and drops what its client still sends
  // and closes it when the client does, or after a second. Closing at once would reset the
  // connection while the request is still coming in, and the client might never read the
  // answer.
  void lingerThenClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    std::unique_lock lock(mu_);
    if (lingering_.size() >= kMaxLingering) {
      lock.unlock();
      ::close(fd);
      return;
    }
    uint64_t id = kLingerBit | nextId_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      lock.unlock();
      ::close(fd);
      return;
    }
    lingering_.emplace(id, Lingering{fd, Clock::now() + std::chrono::seconds(1)});
    lock.unlock();
    wake();  // the loop's wait may now end sooner
  }

 private:
  static constexpr uint64_t kLingerBit = uint64_t(1) << 63;
  static constexpr size_t kMaxLingering = 1024;

  struct Lingering {
    int fd;
    Clock::time_point until;
  };

  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  // Milliseconds until the first lingering socket is due, or -1 for none.
  int nextTimeout() {
    std::lock_guard lock(mu_);
    if (lingering_.empty()) return -1;
    auto first = Clock::time_point::max();
    for (auto& [id, l] : lingering_) first = std::min(first, l.until);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return int(std::clamp<int64_t>(left, 0, 1000));
  }

  // Drops what a lingering socket has to read; true when its client is done with it.
  static bool drain(int fd) {
    char sink[4096];
    for (;;) {
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
  }

  void closeLingering(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = lingering_.find(id);
    if (it == lingering_.end()) return;
    ::close(it->second.fd);  // closing also takes it out of the epoll set
    lingering_.erase(it);
  }

  void closeDue() {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    for (auto it = lingering_.begin(); it != lingering_.end();) {
      if (it->second.until <= now) {
        ::close(it->second.fd);
        it = lingering_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void loop() {
    epoll_event evs[64];
    while (!stop_) {
      int n = ::epoll_wait(epfd_, evs, 64, nextTimeout());
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[i].data.u64;
        if (id == 0) {
          uint64_t count;
          (void)!::read(wakeFd_, &count, sizeof count);
          continue;
        }
        if (id & kLingerBit) {
          int fd = -1;
          {
            std::lock_guard lock(mu_);
            auto it = lingering_.find(id);
            if (it != lingering_.end()) fd = it->second.fd;
          }
          // Only this thread closes lingering sockets, so fd stays valid here.
          if (fd >= 0 && drain(fd)) closeLingering(id);
          continue;
        }
        std::shared_ptr<Canceler> c;
        {
          std::lock_guard lock(mu_);
          auto it = watched_.find(id);
          if (it == watched_.end()) continue;
          c = std::move(it->second);
          watched_.erase(it);
        }
        c->cancel();
      }
      closeDue();
    }
  }

  int epfd_ = -1;
  int wakeFd_ = -1;
  Status status_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  uint64_t nextId_ = 1;                                              // guarded by mu_
  std::unordered_map<uint64_t, std::shared_ptr<Canceler>> watched_;  // guarded by mu_
  // Guarded by mu_; closed by the monitor's thread only (and its destructor).
  std::unordered_map<uint64_t, Lingering> lingering_;
  std::thread thread_;
};

std::string sanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

std::string peerName(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_UNIX) return std::string(kUnixSocketPeer);
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (sa.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;
  Monitor monitor;
  Context base;         // parent of every request's context
  Canceler cancelBase;  // ends it at stop()
  int listenFd = -1;
  uint16_t port = 0;
  int unixFd = -1;       // the Unix socket's listener, if any
  std::string unixPath;  // its file, removed at stop()
  int stopFd = -1;       // an eventfd that wakes the acceptor at stop()
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  std::set<int> conns;    // guarded by mu; sockets of live connections
  size_t active = 0;      // guarded by mu; connection threads still running
  // Guarded by mu: threads that finished serving and are about to exit. They are joined (by
  // the acceptor before it starts another, and by stop()) so that nothing of a connection,
  // its thread-local state included, outlives stop().
  std::vector<pthread_t> finished;

  void joinFinished() {
    std::vector<pthread_t> done;
    {
      std::lock_guard lock(mu);
      done.swap(finished);
    }
    for (pthread_t t : done) pthread_join(t, nullptr);
  }

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o), base(Context::background()) {
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto [ctx, cancel] = withCancel(Context::background());
    base = std::move(ctx);
    cancelBase = std::move(cancel);
  }

  void serveConn(int fd, const std::string& peer);
  // Accepts one connection waiting on listener fd; false with the error that ends accepting.
  Status acceptOne(int fd, std::chrono::milliseconds& backoff);

  // Answers a connection that gets no thread 503 and hands it to the monitor to close. Logs
  // why at most every ten seconds: a flood would otherwise fill the log.
  void turnAway(int fd, std::string_view why) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 19\r\nConnection: close\r\nRetry-After: 1\r\n\r\n"
        "server is too busy\n";
    // A fresh socket's send buffer takes this at once; a client that left gets nothing.
    (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    monitor.lingerThenClose(fd);
    auto now = Clock::now();
    if (now - lastTurnAwayLog >= std::chrono::seconds(10)) {
      lastTurnAwayLog = now;
      log::error(base, Error(std::string(why)), "http server: answering 503");
    }
  }
  Clock::time_point lastTurnAwayLog;  // the acceptor's own
};

namespace {

struct ConnStart {
  std::shared_ptr<Server::Impl> impl;
  int fd;
  std::string peer;
};

// The body and head of one exchange on a connection.
class Exchange : public detail::BodySource, public detail::Sink {
 public:
  Exchange(FdStream& stream, beast::flat_buffer& buf,
           bhttp::request_parser<bhttp::buffer_body>& parser, Response& resp, bool expectContinue)
      : stream_(stream), buf_(buf), parser_(parser), resp_(resp), expectContinue_(expectContinue) {}

  Result<size_t> readBody(char* out, size_t n) override {
    if (parser_.is_done() || n == 0) return 0;
    if (expectContinue_) {
      // The client holds the body back until told to send it.
      expectContinue_ = false;
      if (!resp_.headersSent()) {
        if (auto st = stream_.writeAll("HTTP/1.1 100 Continue\r\n\r\n"); !st)
          return fail(st.error());
      }
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = n;
      error_code ec;
      try {
        bhttp::read_some(stream_, buf_, parser_, ec);
      } catch (const std::exception& e) {
        // A trailer field too large for the parser, say.
        return fail(fmt::format("reading body: {}", e.what()));
      }
      size_t got = n - body.size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
          return fail("unexpected EOF");
        }
        return fail("reading body: " + ec.message());
      }
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  std::optional<uint64_t> contentLength() const override {
    auto len = parser_.content_length();
    if (!len) return std::nullopt;
    return *len;
  }

  void bodyTooLarge() override { resp_.replaceWithError(413, "request body too large"); }

  std::string formatHead(int status, const Headers& h) override {
    bhttp::response_header<> head;
    head.version(11);
    head.result(unsigned(status));
    for (auto& [name, value] : h.fields()) {
      if (!validHeaderName(name)) continue;
      head.insert(beast::string_view(name.data(), name.size()), sanitizeHeaderValue(value));
    }
    std::ostringstream os;
    os << head;
    return os.str();
  }

  Status writeAll(std::string_view data) override { return stream_.writeAll(data); }

 private:
  FdStream& stream_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  Response& resp_;
  bool expectContinue_;
};

// Answers a request that never reached a handler, then the connection closes.
void refuse(FdStream& stream, int status, std::string_view text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}",
      status, text, status, text);
  (void)stream.writeAll(msg);
}

// Closes a connection whose client may still be sending: stop writing, then read and drop
// for a moment so that the client sees our answer rather than a reset.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + std::chrono::milliseconds(500);
  char sink[16 << 10];
  size_t dropped = 0;
  while (dropped < (4 << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    dropped += size_t(n);
  }
}

void* connMain(void* arg) {
  std::unique_ptr<ConnStart> start(static_cast<ConnStart*>(arg));
  auto impl = std::move(start->impl);
  int fd = start->fd;
  try {
    impl->serveConn(fd, start->peer);
  } catch (const std::exception& e) {
    // Nothing a client sends may end the process; the connection goes, the server stays.
    log::error(impl->base, Error(e.what()), "serving ", start->peer);
  } catch (...) {
    log::error(impl->base, Error("unknown exception"), "serving ", start->peer);
  }
  {
    std::lock_guard lock(impl->mu);
    impl->conns.erase(fd);
  }
  ::close(fd);
  {
    std::lock_guard lock(impl->mu);
    --impl->active;
    impl->finished.push_back(pthread_self());
    impl->cv.notify_all();
  }
  return nullptr;
}

}  // namespace

void Server::Impl::serveConn(int fd, const std::string& peer) {
  FdStream stream(fd);
  stream.setWriteStall(opts.writeStall);
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(std::uint32_t(std::min<size_t>(opts.maxHeaderBytes, UINT32_MAX)));
    // The request's own limit is enforced as the handler reads.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    stream.setDeadline(Clock::now() + opts.headerTimeout);
    try {
      bhttp::read_header(stream, buf, parser, ec);
    } catch (const std::length_error&) {
      // The parser keeps each field in at most 64 KiB and throws beyond, whatever the
      // header limit says.
      refuse(stream, 431, "Request Header Fields Too Large");
      lingeringClose(fd);
      return;
    } catch (const std::exception&) {
      refuse(stream, 400, "Bad Request");
      lingeringClose(fd);
      return;
    }
    stream.setDeadline(std::nullopt);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        refuse(stream, 431, "Request Header Fields Too Large");
        lingeringClose(fd);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        refuse(stream, 400, "Bad Request");
        lingeringClose(fd);
      }
      return;
    }
    parser.eager(true);
    auto& msg = parser.get();

    Request::Parts parts;
    parts.method = std::string(msg.method_string());
    parts.target = std::string(msg.target());
    parts.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    parts.remoteAddr = peer;
    for (const auto& f : msg) {
      parts.headers.add(std::string(f.name_string()), std::string(f.value()));
    }
    bool http11 = msg.version() >= 11;
    bool expectContinue = http11 && equalFold(parts.headers.get("Expect"), "100-continue");

    auto [ctx, cancel] = withCancel(base);
    auto canceler = std::make_shared<Canceler>(std::move(cancel));
    Response resp;
    Exchange ex(stream, buf, parser, resp, expectContinue);
    resp.init(&ex, parts.method, http11, msg.keep_alive(), canceler);
    Request req;
    if (!req.init(std::move(parts), ctx, &ex, opts.bodyLimit)) {
      refuse(stream, 400, "Bad Request");
      return;
    }

    uint64_t watch = monitor.watch(fd, canceler);
    try {
      // Values that cannot be text are refused here, once for every route, rather than
      // reaching a handler that would pass them on to the database or a page.
      if (const std::string& fault = req.inputFault(); !fault.empty()) {
        httpError(resp, 400, fault);
      } else {
        handler(req, resp);
      }
    } catch (...) {
      // A handler's bug costs its own request, not the process.
      std::string what = "unknown exception";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      log::error(ctx, Error(what), "serving ", req.path());
      resp.replaceWithError(500, "internal server error");
    }
    monitor.unwatch(fd, watch);

    bool unread = !parser.is_done();
    if (unread) resp.closeAfter();
    bool keep = resp.finish();
    canceler->cancel();
    if (!keep) {
      if (unread) lingeringClose(fd);
      return;
    }
  }
}

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(handler), opts)) {}

Server::~Server() { stop(); }

Status Server::listen(std::string_view host, uint16_t port) {
  if (const Status& st = impl_->monitor.status(); !st) {
    return fail("watching connections for hang-ups", st.error());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string h(host);
  std::string p = std::to_string(port);
  if (int rc = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res); rc != 0) {
    return fail(fmt::format("listen tcp {}:{}: {}", h, port, gai_strerror(rc)));
  }
  // Prefer IPv6 for "every interface" (it takes IPv4 too), else the first address.
  addrinfo* pick = res;
  if (h.empty()) {
    for (addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  // Non-blocking: the acceptor polls, and a connection gone between poll and accept must not
  // hold it in accept.
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    pick->ai_protocol);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return fail(sysError("socket", errno));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
    int err = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return fail(sysError(fmt::format("listen tcp {}:{}", h, port), err));
  }
  ::freeaddrinfo(res);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  impl_->port = sa.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  impl_->listenFd = fd;
  return ok();
}

uint16_t Server::port() const { return impl_->port; }

Status Server::serve() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopping) return ok();
  }
  if (impl.listenFd < 0 && impl.unixFd < 0) return fail("serve: not listening");
  if (impl.stopFd < 0) return fail("serve: no way to stop (eventfd failed)");
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    // Negative descriptors are ignored by poll: a server may listen on either or both.
    pollfd fds[3] = {
        {impl.listenFd, POLLIN, 0}, {impl.unixFd, POLLIN, 0}, {impl.stopFd, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    {
      std::lock_guard lock(impl.mu);
      if (impl.stopping) return ok();
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("poll", errno));
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (auto st = impl.acceptOne(fds[i].fd, backoff); !st) return st;
    }
  }
}

Status Server::Impl::acceptOne(int listener, std::chrono::milliseconds& backoff) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    {
      std::lock_guard lock(mu);
      if (stopping) return ok();
    }
    if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK) return ok();
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory for now: wait for connections to end.
      log::error(base, sysError("accept", err), "http server");
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      return ok();
    }
    return fail(sysError("accept", err));
  }
  backoff = std::chrono::milliseconds(5);
  if (sa.ss_family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  {
    std::unique_lock lock(mu);
    if (stopping) {
      ::close(fd);
      return ok();
    }
    if (active >= opts.maxConnections) {
      lock.unlock();
      turnAway(fd, "connection limit reached");
      return ok();
    }
    conns.insert(fd);
    ++active;
  }
  joinFinished();
  auto* start = new ConnStart{shared_from_this(), fd, peerName(sa)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(opts.threadStackBytes, PTHREAD_STACK_MIN));
  pthread_t t;
  int rc = pthread_create(&t, &attr, connMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    {
      std::lock_guard lock(mu);
      conns.erase(fd);
      --active;
      cv.notify_all();
    }
    turnAway(fd, sysError("starting connection thread", rc).message());
  }
  return ok();
}

Status Server::listenUnix(std::string_view path, std::string_view group) {
  if (const Status& st = impl_->monitor.status(); !st) {
    return fail("watching connections for hang-ups", st.error());
  }
  std::string p(path);
  const std::string what = "listen unix " + p;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (p.empty() || p.size() >= sizeof sa.sun_path) {
    return fail(what + ": the path must have 1 to " + std::to_string(sizeof sa.sun_path - 1) +
                " bytes");
  }
  std::memcpy(sa.sun_path, p.data(), p.size());
  auto addr = reinterpret_cast<const sockaddr*>(&sa);
  std::optional<gid_t> gid;
  if (!group.empty()) {
    std::string g(group);
    std::vector<char> buf(16 << 10);
    ::group ge{};
    ::group* found = nullptr;
    int rc;
    while ((rc = ::getgrnam_r(g.c_str(), &ge, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1 << 20)) {
      buf.resize(buf.size() * 4);
    }
    if (rc != 0) return fail(sysError(what + ": group " + g, rc));
    if (found == nullptr) return fail(what + ": no group " + g);
    gid = found->gr_gid;
  }
  // A socket file left by a farmer that died is replaced; one that still answers is not.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(what + ": the path exists and is not a socket");
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return fail(sysError("socket", errno));
    bool answered = ::connect(probe, addr, sizeof sa) == 0;
    ::close(probe);
    if (answered) return fail(what + ": a server is listening there already");
    if (::unlink(p.c_str()) != 0)
      return fail(sysError(what + ": removing the stale socket", errno));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sysError("socket", errno));
  // Nobody can connect before listen(): the file's mode and group are set in between.
  if (::bind(fd, addr, sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return fail(sysError(what, err));
  }
  auto undo = [&](const std::string& step) {
    int err = errno;
    ::close(fd);
    ::unlink(p.c_str());
    return fail(sysError(what + ": " + step, err));
  };
  if (gid && ::chown(p.c_str(), static_cast<uid_t>(-1), *gid) != 0) return undo("chown");
  if (::chmod(p.c_str(), 0660) != 0) return undo("chmod");
  if (::listen(fd, 4096) != 0) return undo("listen");
  impl_->unixFd = fd;
  impl_->unixPath = p;
  return ok();
}

void Server::start() {
  impl_->acceptor = std::thread([impl = impl_.get(), this] {
    if (auto st = serve(); !st) log::error(impl->base, st.error(), "http server");
  });
}

void Server::stop() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopping) return;
    impl.stopping = true;
  }
  if (impl.listenFd >= 0) ::shutdown(impl.listenFd, SHUT_RDWR);
  if (impl.stopFd >= 0) {
    uint64_t one = 1;
    (void)!::write(impl.stopFd, &one, sizeof one);
  }
  if (impl.acceptor.joinable()) impl.acceptor.join();
  impl.cancelBase.cancel();
  std::unique_lock lock(impl.mu);
  for (int fd : impl.conns) ::shutdown(fd, SHUT_RDWR);
  impl.cv.wait(lock, [&] { return impl.active == 0; });
  lock.unlock();
  impl.joinFinished();
  if (impl.listenFd >= 0) ::close(impl.listenFd);
  impl.listenFd = -1;
  if (impl.unixFd >= 0) {
    ::close(impl.unixFd);
    ::unlink(impl.unixPath.c_str());
  }
  impl.unixFd = -1;
  if (impl.stopFd >= 0) ::close(impl.stopFd);
  impl.stopFd = -1;
}

}  // namespace kelvane::http
