// LISTEN/NOTIFY on a connection of its own.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/limits.h"

namespace kelvane::db {

namespace detail {
class Conn;
}

struct Notification {
  std::string channel;
  std::string payload;
};

// A dedicated connection that listens on channels. Notifications come out in the order the
// server sent them. Once the connection fails every call fails; open a new Listener (and
// re-read whatever the notifications stand for, since those sent meanwhile are lost).
// Not for use by two threads at once.
class Listener {
 public:
  // Waiting for notifications has no limit; connecting and LISTEN keep to limits.
  static Result<std::unique_ptr<Listener>> open(const Context& ctx, std::string url,
                                                const Limits& limits = {});
  ~Listener();

  Status listen(const Context& ctx, std::string_view channel);
  Status unlisten(const Context& ctx, std::string_view channel);
  // The next notification; waits on the socket until one arrives, ctx ends (its error), or
  // the connection fails.
  Result<Notification> wait(const Context& ctx);

 private:
  explicit Listener(std::unique_ptr<detail::Conn> c);
  // Moves the notifications libpq has parsed into the queue, in the server's order.
  void drain();
  std::unique_ptr<detail::Conn> c_;
  std::deque<Notification> queue_;
};

}  // namespace kelvane::db
