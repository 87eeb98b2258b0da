#include "farmer/boxes/box_states.h"

namespace kelvane::farmer::boxes {

void BoxStates::replace(BoxStateMap states) {
  auto next = std::make_shared<const BoxStateMap>(std::move(states));
  {
    std::lock_guard lock(mu_);
    states_.swap(next);
  }
  cond_.notify_all();
  // The old map is freed here, outside the lock.
}

core::BoxState BoxStates::lookup(const std::string& box) const {
  auto it = states_->find(box);
  if (it == states_->end()) return core::BoxState{.ID = box};
  core::BoxState s = it->second;
  s.ID = box;
  return s;
}

core::BoxState BoxStates::current(const std::string& box) {
  std::lock_guard lock(mu_);
  return lookup(box);
}

std::string BoxStates::findBox(const core::Job& job) {
  if (job.empty()) return "";
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : *states_) {
    if (s.Job == job) return id;
  }
  return "";
}

core::BoxState BoxStates::waitChange(const Context& ctx, const core::BoxState& p) {
  // Registered before taking mu_: a context that has already ended runs this at once.
  DoneHandle onEnd = ctx.onDone([this] {
    { std::lock_guard lock(mu_); }  // a waiter between its check and its wait sees the end
    cond_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    core::BoxState cur = lookup(p.ID);
    if (cur != p) return cur;
    if (ctx.done()) return p;
    cond_.wait(lock);
  }
}

}  // namespace kelvane::farmer::boxes
