// Context: cancellation and deadlines, passed first to everything that waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace kelvane {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded"; recognised with is().
extern const Error errCanceled;
extern const Error errDeadlineExceeded;

namespace detail {
struct CtxState;
}

// Keeps an onDone callback registered; destroying it unregisters the callback and, if the
// callback is running on another thread, waits for it to finish.
class DoneHandle {
 public:
  DoneHandle() = default;
  DoneHandle(DoneHandle&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
  DoneHandle& operator=(DoneHandle&& o) noexcept;
  DoneHandle(const DoneHandle&) = delete;
  DoneHandle& operator=(const DoneHandle&) = delete;
  ~DoneHandle() { reset(); }
  void reset();

 private:
  friend class Context;
  DoneHandle(std::weak_ptr<detail::CtxState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::CtxState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never done, no deadline.
  static Context background();

  bool done() const;
  // The reason the context ended, or an empty Status while it runs.
  Status err() const;
  std::optional<Clock::time_point> deadline() const;

  // Block until the context ends or the time comes; true when the context ended.
  bool waitUntil(Clock::time_point t) const;
  bool waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }
  void wait() const;

  // Runs fn once when the context ends, on the thread that ends it (at once, on this thread,
  // if it already has). Keep the handle for as long as fn may run.
  [[nodiscard]] DoneHandle onDone(std::function<void()> fn) const;

 private:
  friend class Canceler;
  friend std::pair<Context, class Canceler> withCancel(const Context&);
  friend std::pair<Context, class Canceler> withDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

// Ends its context with "context canceled" when called or destroyed.
class Canceler {
 public:
  Canceler() = default;
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&& o) noexcept;
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;
  ~Canceler() { cancel(); }
  void operator()() { cancel(); }
  void cancel();
  // Ends the context with the given error instead (first end wins).
  void cancel(const Error& why);
  // Lets the context outlive this object without being canceled by its destruction.
  void release() { s_.reset(); }

 private:
  friend std::pair<Context, Canceler> withCancel(const Context&);
  friend std::pair<Context, Canceler> withDeadline(const Context&, Clock::time_point);
  explicit Canceler(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

std::pair<Context, Canceler> withCancel(const Context& parent);
std::pair<Context, Canceler> withDeadline(const Context& parent, Clock::time_point deadline);
inline std::pair<Context, Canceler> withTimeout(const Context& parent, Clock::duration d) {
  return withDeadline(parent, Clock::now() + d);
}

}  // namespace kelvane
