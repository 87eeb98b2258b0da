// How long the database may take before a caller gets its error back.
#pragma once

#include <chrono>

namespace kelvane::db {

struct Limits {
  // Connecting, the server's greeting and login included; also how long a caller waits for
  // a free connection of the pool.
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  // One statement (or script), timed by the server and by us, since a server that has stopped
  // cannot end its own statements. Zero means no limit.
  std::chrono::milliseconds statement = std::chrono::seconds(30);
  // How long a statement that was cancelled may take to come back before its connection is
  // given up as lost.
  std::chrono::milliseconds cancelGrace = std::chrono::seconds(2);
};

// Cancel requests are sent on threads of their own, since libpq's blocks until the server
// answers; at most this many are out at once. A statement that needs one beyond that gives up
// its connection instead of waiting.
inline constexpr int kMaxCancelsAtOnce = 4;

// Cancel requests sent and not yet answered by their server.
int cancelsInFlight();

}  // namespace kelvane::db
