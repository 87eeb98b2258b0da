#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace kelvane {
namespace {

// A task must never outlive the group that started it: the group's end waits for them all.
TEST(TaskGroup, EndWaitsForEveryTask) {
  std::atomic<int> done{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; i++) {
      group.go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        done++;
      });
    }
  }
  EXPECT_EQ(done.load(), 4);
}

TEST(TaskGroup, WaitCountsDown) {
  TaskGroup group;
  std::atomic<bool> release{false};
  group.go([&] {
    while (!release) std::this_thread::yield();
  });
  EXPECT_EQ(group.running(), 1);
  release = true;
  group.wait();
  EXPECT_EQ(group.running(), 0);
}

}  // namespace
}  // namespace kelvane
