// A synchronous in-memory pipe: a write returns once the reader has taken every byte of it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane::farmer::live {

// "io: read/write on closed pipe"
extern const Error errClosedPipe;

class Pipe {
 public:
  // Blocks until the reader took all of data; errClosedPipe once either side is closed.
  Status write(std::string_view data);
  // Ends the write side: readers see the end of data, or why when it is given.
  void closeWrite(std::optional<Error> why = std::nullopt);

  // Blocks until some bytes (at most max) are offered, the write side closes (nullopt, or its
  // error) or the read side is closed.
  Result<std::optional<std::string>> read(size_t max);
  // Ends the read side: pending and later writes fail.
  void closeRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;       // guarded by mu_: what the current writer still offers
  bool writing_ = false;           // guarded by mu_: one writer at a time
  bool writeClosed_ = false;       // guarded by mu_
  std::optional<Error> writeErr_;  // guarded by mu_
  bool readClosed_ = false;        // guarded by mu_
};

}  // namespace kelvane::farmer::live
