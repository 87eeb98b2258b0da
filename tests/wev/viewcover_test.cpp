/*
 * Gives a tracer the write end of a pipe and checks the exact lines that come out.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "wev/viewcover/trace.h"

namespace kelvane::wev::viewcover {
namespace {

// Reads until end of file, which comes only once the write end is closed; callers close it first
// or this would block.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Viewcover, EachViewOnceWhenOn) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    Tracer t(true, p[1]);
    // Four threads make 800 named calls, yet each view is written once, and the empty name not at
    // all.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&t] {
        for (int j = 0; j < 100; j++) {
          t.trace("farmer/views/home.wev");
          t.trace("farmer/views/change.wev");
          t.trace("");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(p[1]);
  std::string got = drain(p[0]);
  ::close(p[0]);
  // The threads race, so either view may come first.
  EXPECT_TRUE(got == "wevtrace: farmer/views/home.wev\nwevtrace: farmer/views/change.wev\n" ||
              got == "wevtrace: farmer/views/change.wev\nwevtrace: farmer/views/home.wev\n")
      << got;
}

TEST(Viewcover, NothingWhenOff) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    Tracer t(false, p[1]);
    t.trace("farmer/views/home.wev");
  }
  ::close(p[1]);
  EXPECT_EQ(drain(p[0]), "");
  ::close(p[0]);
}

}  // namespace
}  // namespace kelvane::wev::viewcover
