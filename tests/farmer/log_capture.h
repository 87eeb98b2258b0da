// Test support: the log lines a test's code writes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"

namespace kelvane::farmer::testing {

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/farmer-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    prev_ = log::setOutputFd(fd_);
  }
  ~LogCapture() {
    log::setOutputFd(prev_);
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

}  // namespace kelvane::farmer::testing
