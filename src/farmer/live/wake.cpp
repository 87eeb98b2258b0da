#include "farmer/live/wake.h"

namespace kelvane::farmer::live {

void WakeChannel::signal() {
  {
    std::lock_guard lock(mu_);
    if (signaled_) return;
    signaled_ = true;
  }
  cv_.notify_all();
}

bool WakeChannel::pending() {
  std::lock_guard lock(mu_);
  return signaled_;
}

WakeChannel::Wait WakeChannel::wait(const Context& ctx, Clock::time_point until) {
  // Registered before taking mu_: a context that has already ended runs this at once.
  DoneHandle onEnd = ctx.onDone([this] {
    { std::lock_guard lock(mu_); }  // a waiter between its check and its wait sees the end
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (signaled_) {
      signaled_ = false;
      return Wait::kWoken;
    }
    if (ctx.done()) return Wait::kDone;
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
      if (signaled_) continue;
      return ctx.done() ? Wait::kDone : Wait::kTimedOut;
    }
  }
}

std::shared_ptr<WakeChannel> WakeSubscribers::subscribeStateChanges() {
  auto ch = std::make_shared<WakeChannel>();
  std::lock_guard lock(mu_);
  subs_.insert(ch);
  return ch;
}

void WakeSubscribers::unsubscribeStateChanges(const std::shared_ptr<WakeChannel>& ch) {
  std::lock_guard lock(mu_);
  subs_.erase(ch);
}

void WakeSubscribers::wakeStateSubscribers() {
  std::lock_guard lock(mu_);
  for (const auto& ch : subs_) ch->signal();
}

size_t WakeSubscribers::size() {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace kelvane::farmer::live
