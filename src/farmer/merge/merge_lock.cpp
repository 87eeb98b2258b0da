#include "farmer/merge/merge_lock.h"

namespace kelvane::farmer::merge {

Status MergeLock::lock(const Context& ctx) {
  // Registered before mu_ is taken: the callback takes mu_ itself, and runs at once, on this
  // thread, when the context has already ended. Destroyed after mu_ is released.
  DoneHandle wake = ctx.onDone([this] {
    std::lock_guard l(mu_);
    freed_.notify_all();
  });
  std::unique_lock l(mu_);
  ++waiting_;
  freed_.wait(l, [&] { return ctx.done() || !held_; });
  --waiting_;
  if (ctx.done()) return ctx.err();
  held_ = true;
  return {};
}

void MergeLock::unlock() {
  std::lock_guard l(mu_);
  held_ = false;
  freed_.notify_all();
}

int MergeLock::waiting() const {
  std::lock_guard l(mu_);
  return waiting_;
}

}  // namespace kelvane::farmer::merge
