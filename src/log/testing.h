// Test support: the log lines a test's code writes. Header-only, for tests only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"

namespace kelvane::log::testing {

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/kelvane-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    prev_ = kelvane::log::setOutputFd(fd_);
  }
  ~LogCapture() {
    kelvane::log::setOutputFd(prev_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int fd_ = -1, prev_ = -1;
  std::string path_;
};

}  // namespace kelvane::log::testing
