/*
 * Builds raw HTTP/1.1 requests, sends them over loopback TCP or a Unix socket, and parses what
 * comes back. Received bytes gather in buf_ through fill, which read, readUntil and waitClosed
 * call until their own condition holds. Because read takes out just the bytes of one response,
 * pipelined responses come out of successive calls. Each call fixes its deadline once at the
 * start, so the timeout covers the whole call and not each wait.
 */
#include "http/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/text.h"

namespace kelvane::http::testing {

namespace {

// A connected socket to 127.0.0.1:port, or -1.
int dialLoopback(uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of programs the process executes; a copy there would
  // hold the connection open after close().
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY the kernel could hold back a small write and join it to the next, blurring
  // the pieces a caller sends on purpose.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A connected socket to the Unix socket at path, or -1.
int dialUnixSocket(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave at least one byte of the zeroed sun_path as its terminator, so a path of
  // exactly that size is refused too.
  if (path.size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string requestText(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  bool hasLength = false;
  for (auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding")) hasLength = true;
  }
  // A body "abc" gets "Content-Length: 3" unless the caller gave its own framing header, which
  // goes out as it stands even when it contradicts the body.
  if (!body.empty() && !hasLength) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  return req;
}

}  // namespace

std::unique_ptr<Conn> Conn::dialUnix(const std::string& path) {
  int fd = dialUnixSocket(path);
  if (fd < 0) return nullptr;
  // The default constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Conn> c(new Conn());
  c->fd_ = fd;
  return c;
}

Conn::Conn(uint16_t port) : fd_(dialLoopback(port)) {
  if (fd_ < 0) throw std::runtime_error("connect failed");
}

std::unique_ptr<Conn> Conn::dial(uint16_t port) {
  int fd = dialLoopback(port);
  if (fd < 0) return nullptr;
  std::unique_ptr<Conn> c(new Conn());
  c->fd_ = fd;
  return c;
}

Conn::~Conn() { close(); }

// Resetting fd_ lets the destructor run after an explicit close() without closing a number the
// system may have reused.
void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Conn::send(std::string_view raw) {
  while (!raw.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would by
    // default end the process. The call may take just part of raw, hence the loop.
    ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // a signal (a child process ending) came first
    if (n <= 0) return false;
    raw.remove_prefix(size_t(n));
  }
  return true;
}

// Waits for readable data and appends one recv of at most 16 KiB. False means either that time ran
// out or that the connection ended; eof_, which stays set, tells the two apart.
bool Conn::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait forever. Zero still goes through and picks up data
  // that is already there.
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, int(left.count()));
  // Starting over recomputes the time left from the same deadline, so signals do not lengthen the
  // wait.
  if (ready < 0 && errno == EINTR) return fill(deadline);
  if (ready <= 0) return false;
  char tmp[16 << 10];
  ssize_t n;
  do {
    n = ::recv(fd_, tmp, sizeof tmp, 0);
  } while (n < 0 && errno == EINTR);
  // A receive error such as a reset counts as the end of the connection, just like an orderly
  // close.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, size_t(n));
  return true;
}

std::optional<RawResponse> Conn::read(std::chrono::milliseconds timeout, bool noBody) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  RawResponse r;
  size_t eol = head.find("\r\n");
  std::string statusLine = head.substr(0, eol);
  // For "HTTP/1.1 404 Not Found" the text after the first space is "404 Not Found", and atoi stops
  // at the next space.
  r.status = std::atoi(statusLine.substr(statusLine.find(' ') + 1).c_str());
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.add(line.substr(0, colon), value);
    pos = next + 2;
  }
  // These statuses carry no body, whatever the headers say. A 1xx is returned as a response of its
  // own, and the next read gets the one after it.
  if (noBody || r.status < 200 || r.status == 204 || r.status == 304) return r;
  if (equalFold(r.headers.get("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
      }
      size_t size = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
      // For "5\r\nhello\r\n", le is 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes must be buffered
      // before the chunk is taken. The closing "0\r\n\r\n" needs 5.
      while (buf_.size() < le + 2 + size + 2) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body += buf_.substr(le + 2, size);
      buf_.erase(0, le + 2 + size + 2);
      if (size == 0) return r;
    }
  }
  if (r.headers.has("Content-Length")) {
    size_t n = std::strtoul(r.headers.get("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < n) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  // With neither kind of framing the body runs until the connection closes, so running out of time
  // means it is incomplete.
  while (fill(deadline)) {
  }
  if (!eof_) return std::nullopt;
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

std::string Conn::readUntil(std::string_view until, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.find(until) == std::string::npos && fill(deadline)) {
  }
  // Hands over the whole buffer, including bytes that follow the match; a later read does not see
  // them.
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

bool Conn::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Data that arrives while waiting stays in buf_ and can still be read afterwards.
  while (fill(deadline)) {
  }
  return eof_;
}

std::optional<RawResponse> roundTrip(uint16_t port, std::string_view method,
                                     std::string_view target,
                                     std::vector<std::pair<std::string, std::string>> headers,
                                     std::string_view body) {
  Conn c(port);
  c.send(requestText(method, target, headers, body));
  // An answer to HEAD may announce a Content-Length without sending a body; waiting for those
  // bytes would use up the timeout.
  return c.read(5s, method == "HEAD");
}

std::optional<RawResponse> roundTripUnix(const std::string& path, std::string_view method,
                                         std::string_view target,
                                         std::vector<std::pair<std::string, std::string>> headers,
                                         std::string_view body) {
  auto c = Conn::dialUnix(path);
  if (!c) return std::nullopt;
  c->send(requestText(method, target, headers, body));
  return c->read(5s, method == "HEAD");
}

}  // namespace kelvane::http::testing
