// Test support: the log lines written while it lives.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"

namespace kelvane::runner::testing {

class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/runner-log-XXXXXX";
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

}  // namespace kelvane::runner::testing
