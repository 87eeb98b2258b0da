/*
 * Hands bytes from a blocked writer to a reader without buffering them: the pipe keeps only a view
 * of the writer's data, and read copies pieces out of it. One mutex guards the state, and one
 * condition variable serves both sides, so changes are broadcast and each waiter rechecks its own
 * condition.
 */
#include "farmer/live/pipe.h"

#include <algorithm>

namespace kelvane::farmer::live {

const Error errClosedPipe("io: read/write on closed pipe");

Status Pipe::write(std::string_view data) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !writing_ || writeClosed_ || readClosed_; });
  if (writeClosed_ || readClosed_) return fail(errClosedPipe);
  if (data.empty()) return {};
  writing_ = true;
  // The view stays valid because write does not return until it has cleared pending_ under the
  // lock. Ten bytes read with max 4 leave as 4, 4 and 2.
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || writeClosed_ || readClosed_; });
  // Noted before the reset below, which would make an interrupted write look complete.
  bool taken = pending_.empty();
  pending_ = {};
  writing_ = false;
  cv_.notify_all();
  if (!taken) return fail(errClosedPipe);
  return {};
}

void Pipe::closeWrite(std::optional<Error> why) {
  {
    std::lock_guard lock(mu_);
    // The first close wins, so a later one cannot replace the reason readers get.
    if (writeClosed_) return;
    writeClosed_ = true;
    writeErr_ = std::move(why);
  }
  cv_.notify_all();
}

Result<std::optional<std::string>> Pipe::read(size_t max) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || writeClosed_ || readClosed_; });
  if (readClosed_) return fail(errClosedPipe);
  if (!pending_.empty()) {
    size_t n = std::min(max, pending_.size());
    std::string chunk(pending_.substr(0, n));
    pending_.remove_prefix(n);
    cv_.notify_all();
    return chunk;
  }
  if (writeErr_) return fail(*writeErr_);
  return std::optional<std::string>();
}

void Pipe::closeRead() {
  {
    std::lock_guard lock(mu_);
    readClosed_ = true;
  }
  cv_.notify_all();
}

}  // namespace kelvane::farmer::live
