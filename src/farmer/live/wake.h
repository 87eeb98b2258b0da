// Page wakes: every open page stream (and, later, every waiting API call) holds a channel with
// room for one signal, so a burst of database notifications reaches a slow subscriber as one
// wake.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "base/context.h"

namespace kelvane::farmer::live {

class WakeChannel {
 public:
  enum class Wait { kWoken, kTimedOut, kDone };

  // Leaves a signal unless one is already pending; never blocks.
  void signal();
  // Waits for a signal (taking it), the time, or the end of ctx, whichever comes first. A
  // pending signal is taken even when ctx has ended.
  Wait wait(const Context& ctx, Clock::time_point until);
  // Whether a signal is pending.
  bool pending();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;  // guarded by mu_
};

// The set of subscribers to state changes.
class WakeSubscribers {
 public:
  // A new channel, signalled by every wake until it is unsubscribed; a subscriber must
  // unsubscribe when done (WakeSubscription does).
  std::shared_ptr<WakeChannel> subscribeStateChanges();
  void unsubscribeStateChanges(const std::shared_ptr<WakeChannel>& ch);
  // Offers one signal to every channel, never blocking.
  void wakeStateSubscribers();
  size_t size();

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<WakeChannel>> subs_;  // guarded by mu_
};

// Subscribed for as long as it lives.
class WakeSubscription {
 public:
  explicit WakeSubscription(WakeSubscribers& subs)
      : subs_(subs), ch_(subs.subscribeStateChanges()) {}
  ~WakeSubscription() { subs_.unsubscribeStateChanges(ch_); }
  WakeSubscription(const WakeSubscription&) = delete;
  WakeSubscription& operator=(const WakeSubscription&) = delete;
  WakeChannel& channel() { return *ch_; }

 private:
  WakeSubscribers& subs_;
  std::shared_ptr<WakeChannel> ch_;
};

}  // namespace kelvane::farmer::live
