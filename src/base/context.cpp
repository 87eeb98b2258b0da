/*
 * Implements a tree of cancelable contexts whose handles share one CtxState. Every ending, whether
 * by a Canceler, the timer thread or the parent, goes through end(), where the first reason wins,
 * waiters wake and callbacks run. A child hears of its parent's end through an ordinary onDone
 * registration. Callbacks run with no state lock held, so they may use the context themselves.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane {

const Error errCanceled("context canceled");
const Error errDeadlineExceeded("context deadline exceeded");

namespace detail {

struct CtxState {
  std::mutex mu;
  // Signals two events: err being set, and the callbacks having finished.
  std::condition_variable cv;
  std::optional<Error> err;  // guarded by mu; set once
  // Fixed in child() before the state is shared, so Context::deadline() reads it without the lock.
  std::optional<Clock::time_point> deadline;
  bool never = false;                                   // the background context
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t nextId = 1;                                  // guarded by mu
  bool firing = false;                                  // guarded by mu
  std::thread::id firingThread;                         // guarded by mu
  DoneHandle parentReg;  // our registration on the parent; reset once ended
};

namespace {

void end(const std::shared_ptr<CtxState>& s, const Error& why) {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lock(s->mu);
    if (s->err || s->never) return;
    s->err = why;
    // Taking the whole map under the lock makes each callback run at most once; a DoneHandle that
    // no longer finds its id knows that end() has it.
    cbs.swap(s->callbacks);
    s->firing = true;
    s->firingThread = std::this_thread::get_id();
  }
  s->cv.notify_all();
  for (auto& [id, fn] : cbs) fn();
  {
    std::lock_guard lock(s->mu);
    s->firing = false;
  }
  s->cv.notify_all();
  // Done unlocked, as this locks the parent's state and may wait for its callbacks.
  s->parentReg.reset();
}

// One thread ends every context whose deadline passes.
class Timer {
 public:
  static Timer& get() {
    static Timer* t = new Timer();  // lives for the whole process
    return *t;
  }
  void add(Clock::time_point at, std::weak_ptr<CtxState> s) {
    {
      std::lock_guard lock(mu_);
      // The weak pointer keeps a pending deadline from prolonging the context's life. The wakeup
      // below lets the loop shorten its wait if this deadline is now the earliest.
      due_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  // thread_ is declared last, so the mutex, condition variable and map exist before loop() starts
  // using them.
  Timer() : thread_([this] { loop(); }) { thread_.detach(); }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<CtxState> w = std::move(first->second);
      due_.erase(first);
      // Callbacks run by end() may create a context with a deadline, and add() would then deadlock
      // on mu_.
      lock.unlock();
      if (auto s = w.lock()) end(s, errDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CtxState>> due_;  // guarded by mu_
  std::thread thread_;
};

std::shared_ptr<CtxState> child(const Context& parent, std::optional<Clock::time_point> dl,
                                const std::shared_ptr<CtxState>& ps) {
  auto s = std::make_shared<CtxState>();
  {
    std::lock_guard lock(ps->mu);
    s->deadline = ps->deadline;
  }
  // The earlier deadline wins: a child asking for 10 s under a parent with 5 s left gets 5 s.
  if (dl && (!s->deadline || *dl < *s->deadline)) s->deadline = dl;
  std::weak_ptr<CtxState> w = s;
  std::weak_ptr<CtxState> pw = ps;
  // If the parent has already ended, this runs the callback at once, so s may be ended before the
  // call returns.
  DoneHandle reg = parent.onDone([w, pw] {
    auto cs = w.lock();
    auto p = pw.lock();
    if (!cs || !p) return;
    Error why = errCanceled;
    {
      std::lock_guard lock(p->mu);
      if (p->err) why = *p->err;
    }
    end(cs, why);
  });
  {
    std::lock_guard lock(s->mu);
    // Once err is set, end() resets parentReg without the lock, so storing it then would race. An
    // unstored reg unregisters when this function returns.
    if (!s->err) s->parentReg = std::move(reg);
  }
  // With an earlier parent deadline no timer entry is needed, because the parent's end reaches
  // this child.
  if (dl && s->deadline == dl) {
    if (*dl <= Clock::now()) {
      end(s, errDeadlineExceeded);
    } else {
      Timer::get().add(*dl, w);
    }
  }
  return s;
}

}  // namespace
}  // namespace detail

DoneHandle& DoneHandle::operator=(DoneHandle&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

// May block until the whole batch of callbacks has run, not just this one, so the caller must not
// hold a lock that any of them needs.
void DoneHandle::reset() {
  auto s = s_.lock();
  s_.reset();
  if (!s || id_ == 0) return;
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id_) == 0) {
    // Already taken by end(): wait for it to finish unless we are that very callback.
    s->cv.wait(lock, [&] { return !s->firing || s->firingThread == std::this_thread::get_id(); });
  }
  id_ = 0;
}

Context Context::background() {
  static const std::shared_ptr<detail::CtxState> bg = [] {
    auto s = std::make_shared<detail::CtxState>();
    // Makes end() and onDone() return early, so the shared root gathers no callbacks; wait() on it
    // blocks forever.
    s->never = true;
    return s;
  }();
  return Context(bg);
}

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->err.has_value();
}

Status Context::err() const {
  std::lock_guard lock(s_->mu);
  if (s_->err) return fail(*s_->err);
  return {};
}

std::optional<Clock::time_point> Context::deadline() const { return s_->deadline; }

bool Context::waitUntil(Clock::time_point t) const {
  std::unique_lock lock(s_->mu);
  // The condition is tested first, so an ended context gives true even when t has passed.
  return s_->cv.wait_until(lock, t, [&] { return s_->err.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->err.has_value(); });
}

DoneHandle Context::onDone(std::function<void()> fn) const {
  std::unique_lock lock(s_->mu);
  if (s_->never) return {};
  // Checked under the same lock hold as the insertion below, so an end on another thread cannot
  // slip between them and lose fn.
  if (s_->err) {
    lock.unlock();
    fn();
    return {};
  }
  // Ids start at 1 because 0 marks an empty handle.
  uint64_t id = s_->nextId++;
  s_->callbacks.emplace(id, std::move(fn));
  return DoneHandle(s_, id);
}

Canceler& Canceler::operator=(Canceler&& o) noexcept {
  if (this != &o) {
    // The context held so far ends before the new one is taken over.
    cancel();
    s_ = std::move(o.s_);
  }
  return *this;
}

void Canceler::cancel() { cancel(errCanceled); }

void Canceler::cancel(const Error& why) {
  // s_ is null after release() or a move, and canceling then does nothing.
  if (s_) detail::end(s_, why);
}

std::pair<Context, Canceler> withCancel(const Context& parent) {
  // child() is no friend of Context, so the parent's private state is passed along separately.
  auto s = detail::child(parent, std::nullopt, parent.s_);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> withDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = detail::child(parent, deadline, parent.s_);
  return {Context(s), Canceler(s)};
}

}  // namespace kelvane
