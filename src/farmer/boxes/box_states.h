// The farmer's mirror of which job each box holds, rebuilt from the database's assignments and
// swapped in whole; long polls wait on it.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "core/records.h"

namespace kelvane::farmer::boxes {

// Box ID to the box's state; a box with no assignment has no entry.
using BoxStateMap = std::map<std::string, core::BoxState>;

class BoxStates {
 public:
  // Swaps in a new mirror and wakes every waiting long poll.
  void replace(BoxStateMap states);
  // The box's current state: its ID and its job, all-empty when it holds none.
  core::BoxState current(const std::string& box);
  // The box whose assignment is exactly this job, or "".
  std::string findBox(const core::Job& job);
  // Waits in the caller's thread until the box's state differs from p (answering the new
  // state) or ctx ends (answering p). Nothing is left waiting once it returns.
  core::BoxState waitChange(const Context& ctx, const core::BoxState& p);

 private:
  core::BoxState lookup(const std::string& box) const;  // mu_ held

  std::mutex mu_;
  std::condition_variable cond_;  // broadcast on every swap and when a waiter's context ends
  std::shared_ptr<const BoxStateMap> states_ = std::make_shared<BoxStateMap>();  // guarded by mu_
};

}  // namespace kelvane::farmer::boxes
