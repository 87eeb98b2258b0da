// What the farmer benchmarks share: blocking HTTP/1.1 over loopback sockets, percentiles and
// the peak resident size.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::bench {

// A connected socket to 127.0.0.1:port, or -1.
inline int dialLoopback(uint16_t port) {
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
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // a signal (a child process ending) came first
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline std::string post(std::string_view path, std::string_view token, std::string_view body) {
  std::string r =
      "POST " + std::string(path) + " HTTP/1.1\r\nHost: bench\r\nBox-Token: " + std::string(token) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  return r + std::string(body);
}

// One response with a Content-Length body, read with blocking reads; buf keeps what follows it.
// Answers the body, or nothing when the connection failed.
inline std::optional<std::string> readResponse(int fd, std::string& buf, int* status = nullptr) {
  size_t end;
  char tmp[8192];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(tmp, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, end);
  if (status) *status = std::atoi(head.c_str() + head.find(' ') + 1);
  size_t len = 0;
  for (std::string_view key : {"Content-Length: ", "content-length: "}) {
    if (size_t at = head.find(key); at != std::string::npos) {
      len = std::strtoul(head.c_str() + at + key.size(), nullptr, 10);
    }
  }
  while (buf.size() < end + 4 + len) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(tmp, static_cast<size_t>(n));
  }
  std::string body = buf.substr(end + 4, len);
  buf.erase(0, end + 4 + len);
  return body;
}

// The p-th percentile (0..100) by nearest rank.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// The peak resident set of this process, in MiB.
inline double peakRSSMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

}  // namespace kelvane::bench
