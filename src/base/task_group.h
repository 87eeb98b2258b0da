// Background tasks that must not outlive their owner: each runs on a thread of its own, and
// the group joins them all before it goes.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvane {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  // Starts fn on a new thread, counted until it returns.
  void go(std::function<void()> fn);
  // Waits for every task started so far.
  void wait();
  // Tasks still running.
  int running() const { return running_.load(); }

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reapLocked();

  std::mutex mu_;  // guards tasks_
  std::list<std::unique_ptr<Task>> tasks_;
  std::atomic<int> running_{0};
};

}  // namespace kelvane
