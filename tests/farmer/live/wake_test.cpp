/*
 * Checks how signals reach waiting code through a WakeChannel, used alone or handed out by
 * WakeSubscribers. A signal stays pending until a wait() takes it, and wait() tells whether it was
 * woken, ran out of time or saw its context end.
 */
#include "farmer/live/wake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kelvane::farmer::live {
namespace {

using namespace std::chrono_literals;
using Wait = WakeChannel::Wait;

// wait() takes a point in time, not a duration, so the deadline is worked out anew for each call.
Clock::time_point soon() { return Clock::now() + 50ms; }

TEST(WakeChannel, ABurstOfSignalsIsOneWake) {
  WakeSubscribers subs;
  auto ch = subs.subscribeStateChanges();
  subs.wakeStateSubscribers();
  subs.wakeStateSubscribers();
  subs.wakeStateSubscribers();
  auto ctx = Context::background();
  EXPECT_EQ(ch->wait(ctx, soon()), Wait::kWoken);
  EXPECT_EQ(ch->wait(ctx, soon()), Wait::kTimedOut);
}

TEST(WakeChannel, UnsubscribedChannelsAreNotSignalled) {
  WakeSubscribers subs;
  auto a = subs.subscribeStateChanges();
  auto b = subs.subscribeStateChanges();
  subs.unsubscribeStateChanges(a);
  subs.wakeStateSubscribers();
  EXPECT_FALSE(a->pending());
  // b shows that the signal did go out, so a's lack of one comes from unsubscribing.
  EXPECT_TRUE(b->pending());
  EXPECT_EQ(subs.size(), 1u);
}

TEST(WakeChannel, AWaitEndsWithItsContext) {
  WakeChannel ch;
  auto [ctx, cancel] = withCancel(Context::background());
  auto waiting = std::async(std::launch::async, [&] { return ch.wait(ctx, Clock::now() + 30s); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "waits until the end";
  cancel();
  // Long before its 30 s: the cancellation ended it.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Wait::kDone);
  // A signal that is already there is still taken.
  ch.signal();
  // The context is already cancelled, so a pending signal comes before it; with the signal used
  // up, the next wait reports kDone.
  EXPECT_EQ(ch.wait(ctx, soon()), Wait::kWoken);
  EXPECT_EQ(ch.wait(ctx, soon()), Wait::kDone);
}

TEST(WakeChannel, ASignalWakesAWaiter) {
  WakeChannel ch;
  auto ctx = Context::background();
  auto waiting = std::async(std::launch::async, [&] { return ch.wait(ctx, Clock::now() + 30s); });
  // Lets the waiter block first. A signal that came earlier would stay pending and give the same
  // result.
  std::this_thread::sleep_for(50ms);
  ch.signal();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Wait::kWoken);
}

}  // namespace
}  // namespace kelvane::farmer::live
