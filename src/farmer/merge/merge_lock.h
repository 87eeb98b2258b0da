// The merge lock: one merge at a time in the whole farmer, whatever the repo. Waiting for it
// ends when the waiter's context does (its request went away), and a waiter whose context has
// ended never takes it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace kelvane::farmer::merge {

class MergeLock {
 public:
  // Takes the lock, waiting while another holds it; the context's error when it ends first
  // (also when it had already ended and the lock was free).
  Status lock(const Context& ctx);
  void unlock();

  // How many are waiting for it now.
  int waiting() const;

 private:
  mutable std::mutex mu_;  // guards held_ and waiting_
  std::condition_variable freed_;
  bool held_ = false;
  int waiting_ = 0;
};

}  // namespace kelvane::farmer::merge
