/*
 * Exercises cancellation and deadlines on trees of contexts: an end travels from parent to child,
 * not upward, and the first reason sticks. Each derived context comes with a canceler that must
 * stay in scope as long as the context is meant to live, because destroying it ends the context.
 * Callbacks registered with onDone depend on their handle in the same way.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  // err() holds a value while the context is live and an error once it has ended.
  EXPECT_TRUE(bg.err().has_value());
  EXPECT_FALSE(bg.waitFor(5ms));
  EXPECT_FALSE(bg.deadline());
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  EXPECT_EQ(child.err().error().message(), "context canceled");
  EXPECT_TRUE(is(child.err().error(), errCanceled));

  auto [child2, cancel2] = withCancel(parent);
  cancelParent();
  EXPECT_TRUE(child2.done());
  EXPECT_TRUE(is(child2.err().error(), errCanceled));
}

TEST(Context, DeadlineEndsWithItsOwnErrorAndReachesChildren) {
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  auto [child, cancelChild] = withCancel(ctx);
  // The child was given no deadline of its own; it reports the one it inherits.
  EXPECT_TRUE(child.deadline().has_value());
  EXPECT_FALSE(ctx.done());
  // The 5s is only a ceiling: the wait returns once the parent's 30ms deadline reaches the child.
  EXPECT_TRUE(child.waitFor(5s));
  EXPECT_EQ(ctx.err().error().message(), "context deadline exceeded");
  EXPECT_TRUE(is(child.err().error(), errDeadlineExceeded));
  // A later cancel does not change the first reason.
  cancel();
  EXPECT_TRUE(is(ctx.err().error(), errDeadlineExceeded));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = withDeadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(ctx.err().error(), errDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndNotAfterReset) {
  std::atomic<int> ran = 0, dropped = 0;
  auto [ctx, cancel] = withCancel(Context::background());
  DoneHandle h = ctx.onDone([&] { ran++; });
  {
    // h2 is destroyed at the end of this block, before the cancel, which unregisters its callback.
    DoneHandle h2 = ctx.onDone([&] { dropped++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs at once.
  DoneHandle h3 = ctx.onDone([&] { ran++; });
  EXPECT_EQ(ran, 2);
}

TEST(Context, CancelerDestructionEndsContext) {
  // A copy that outlives the canceler's scope, so the end can be observed afterwards.
  Context kept = Context::background();
  {
    auto [ctx, cancel] = withCancel(Context::background());
    kept = ctx;
  }
  EXPECT_TRUE(kept.done());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx.waitFor(10s));
  t.join();
}

}  // namespace
}  // namespace kelvane
