// The merge lock: one holder at a time, and a waiter whose context ends leaves without it.
#include "farmer/merge/merge_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelvane::farmer::merge {
namespace {

void waitForWaiters(const MergeLock& lock, int n) {
  while (lock.waiting() < n) std::this_thread::yield();
}

TEST(MergeLock, OneHolderAtATime) {
  MergeLock lock;
  ASSERT_TRUE(lock.lock(Context::background()));
  std::atomic<bool> took = false;
  std::thread second([&] {
    EXPECT_TRUE(lock.lock(Context::background()));
    took = true;
    lock.unlock();
  });
  waitForWaiters(lock, 1);
  EXPECT_FALSE(took);
  lock.unlock();
  second.join();
  EXPECT_TRUE(took);
}

TEST(MergeLock, WaiterWhoseContextEndsNeverHoldsIt) {
  MergeLock lock;
  ASSERT_TRUE(lock.lock(Context::background()));
  auto [ctx, cancel] = withCancel(Context::background());
  Status got;
  std::thread waiter([&, ctx = ctx] { got = lock.lock(ctx); });
  waitForWaiters(lock, 1);
  cancel.cancel();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errCanceled));
  EXPECT_EQ(lock.waiting(), 0);
  // The holder still holds it alone; once freed, anyone takes it.
  lock.unlock();
  EXPECT_TRUE(lock.lock(Context::background()));
  lock.unlock();
}

TEST(MergeLock, EndedContextDoesNotTakeAFreeLock) {
  MergeLock lock;
  auto [ctx, cancel] = withCancel(Context::background());
  cancel.cancel();
  Status got = lock.lock(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errCanceled));
  EXPECT_TRUE(lock.lock(Context::background()));  // and it stayed free
  lock.unlock();
}

}  // namespace
}  // namespace kelvane::farmer::merge
