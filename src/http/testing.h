// Test and benchmark support: a raw HTTP/1.1 client over a loopback socket, so callers control
// every byte and every pause. Built as kelvane_http_testing, never linked into the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace kelvane::http::testing {

using namespace std::chrono_literals;

struct RawResponse {
  int status = 0;
  kelvane::http::Headers headers;
  std::string body;
  bool chunked = false;
};

class Conn {
 public:
  // Connects to 127.0.0.1:port; throws when it cannot (tests).
  explicit Conn(uint16_t port);
  // Connects to 127.0.0.1:port, or null when it cannot (benchmarks).
  static std::unique_ptr<Conn> dial(uint16_t port);
  // Connects to the Unix socket at path, or null when it cannot.
  static std::unique_ptr<Conn> dialUnix(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends every byte; false when the connection failed first.
  bool send(std::string_view raw);
  // One response; nullopt if the connection closed or nothing complete came in time.
  // With noBody, the body is not read (answers to HEAD).
  std::optional<RawResponse> read(std::chrono::milliseconds timeout = 5s, bool noBody = false);
  // Whatever arrives within timeout, stopping early once `until` is in it.
  std::string readUntil(std::string_view until, std::chrono::milliseconds timeout = 5s);
  // True when the server closes the connection within timeout.
  bool waitClosed(std::chrono::milliseconds timeout);
  void close();
  int fd() const { return fd_; }

 private:
  Conn() = default;
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection.
std::optional<RawResponse> roundTrip(uint16_t port, std::string_view method,
                                     std::string_view target,
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     std::string_view body = {});
// The same through the Unix socket at path; nullopt when it cannot connect.
std::optional<RawResponse> roundTripUnix(
    const std::string& path, std::string_view method, std::string_view target,
    std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {});

}  // namespace kelvane::http::testing
