// View coverage: which views a process has used. With WEV_TRACE set (and not empty) when the
// first view is traced, the first use of each view writes "wevtrace: <path>" on standard output.
#pragma once

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kelvane::wev::viewcover {

// Records a view as used.
void Trace(std::string_view path);
// Whether tracing is on (callers can skip building the path when it is not).
bool On();

// One trace's state; Trace uses a process-wide one that reads WEV_TRACE on its first use.
class Tracer {
 public:
  // Writes to fd when on.
  Tracer(bool on, int fd) : on_(on), fd_(fd) {}
  void trace(std::string_view path);
  bool on() const { return on_; }

 private:
  bool on_;
  int fd_;
  std::shared_mutex mu_;  // guards seen_ and the writes
  std::set<std::string, std::less<>> seen_;
};

}  // namespace kelvane::wev::viewcover
