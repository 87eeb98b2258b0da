/*
 * Gives each task its own thread; finished threads are joined when the next task starts, the
 * others in wait().
 */
#include "base/task_group.h"

namespace kelvane {

void TaskGroup::go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  reapLocked();
  auto task = std::make_unique<Task>();
  Task* t = task.get();
  running_++;
  t->thread = std::thread([this, t, fn = std::move(fn)] {
    fn();
    running_--;
    // Set last, so that the join in reapLocked(), made under mu_, waits only for the thread to
    // exit.
    t->done = true;
  });
  tasks_.push_back(std::move(task));
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::wait() {
  std::list<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t->thread.join();
}

}  // namespace kelvane
