/*
 * Checks the in-memory mirror of box states with no database behind it. Tests load the mirror with
 * a map through replace, then question it with waitChange, which blocks while a box's state equals
 * the one the caller holds, or with findBox, which turns a job into a box id. The job and holding
 * helpers build the jobs and one-box maps they share.
 */
#include "farmer/boxes/box_states.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kelvane::farmer::boxes {
namespace {

using namespace std::chrono_literals;

core::Job job(std::string name) {
  return core::Job{.Repo = "web", .SHA = "0a1b", .Dir = "/", .Name = std::move(name)};
}

BoxStateMap holding(const std::string& box, const core::Job& j) {
  BoxStateMap m;
  m[box] = core::BoxState{.ID = box, .Job = j};
  return m;
}

TEST(BoxStates, WaitChangeAnswersTheNewStateOfItsOwnBox) {
  BoxStates s;
  auto ctx = Context::background();
  core::BoxState idle{.ID = "b1"};
  auto waiting = std::async(std::launch::async, [&] { return s.waitChange(ctx, idle); });
  // Gives the async call time to start waiting, so the updates below meet a waiter.
  std::this_thread::sleep_for(30ms);
  s.replace(holding("b2", job("test")));  // not ours
  // b1 is missing from that map and so still counts as idle, just what the caller holds.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  s.replace(holding("b1", job("lint")));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), (core::BoxState{.ID = "b1", .Job = job("lint")}));
}

TEST(BoxStates, WaitChangeAnswersAtOnceWhenAlreadyDifferent) {
  BoxStates s;
  s.replace(holding("b1", job("lint")));
  core::BoxState stale{.ID = "b1", .Job = job("test")};
  EXPECT_EQ(s.waitChange(Context::background(), stale).Job, job("lint"));
  // A box the mirror does not know is idle.
  EXPECT_EQ(s.waitChange(Context::background(), core::BoxState{.ID = "b9", .Job = job("x")}),
            core::BoxState{.ID = "b9"});
}

TEST(BoxStates, WaitChangeGivesUpWithItsContextAndLeavesNothingBehind) {
  BoxStates s;
  auto [ctx, stop] = withTimeout(Context::background(), 100ms);
  core::BoxState idle{.ID = "b1"};
  // Running out of time is not an error: the caller gets back the state it passed in.
  EXPECT_EQ(s.waitChange(ctx, idle), idle);
  // It gave up because its context ended, not before.
  ASSERT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err().error().message(), "context deadline exceeded");
  // A later change has nobody left to wake; the call above holds nothing of ctx.
  s.replace(holding("b1", job("lint")));
}

TEST(BoxStates, FindBoxMatchesAllFourFields) {
  BoxStates s;
  BoxStateMap m = holding("b1", job("lint"));
  // Differs from b1's job in Dir alone, so a lookup that skipped Dir could name the wrong box.
  m["b2"] = core::BoxState{
      .ID = "b2", .Job = core::Job{.Repo = "web", .SHA = "0a1b", .Dir = "/api", .Name = "lint"}};
  s.replace(std::move(m));
  EXPECT_EQ(s.findBox(job("lint")), "b1");
  EXPECT_EQ(s.findBox(core::Job{.Repo = "web", .SHA = "0a1b", .Dir = "/api", .Name = "lint"}),
            "b2");
  EXPECT_EQ(s.findBox(job("test")), "");
  EXPECT_EQ(s.findBox(core::Job{}), "");
}

}  // namespace
}  // namespace kelvane::farmer::boxes
