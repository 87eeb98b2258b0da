/*
 * Redirects the log's output descriptor to a temporary file or a pipe and compares the text that
 * comes out, down to spaces and quotes. In the fixture tests, SetUp swaps the descriptor, take()
 * reads and empties the file after a call, and TearDown puts the old descriptor back. Small local
 * types show how records and custom text are printed. The last two tests stand outside the fixture
 * because they need a process exit and many writing threads.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace kelvane::log {
namespace {

using namespace std::chrono_literals;

struct Point {
  int x, y;
};
// Found through the argument's type and printed in braces, as {1 2}. std::tie holds references, so
// the result must not outlive p.
auto logFields(const Point& p) { return std::tie(p.x, p.y); }

struct Named {
  std::string name;
};
std::string logText(const Named& n) { return "named:" + n.name; }

struct Box {
  std::string id;
  Point at;
};
// b.at is a Point with fields of its own, so the output nests: {b1 {3 4}}.
auto logFields(const Box& b) { return std::tie(b.id, b.at); }

// Sends the log lines into a temporary file for the life of the fixture.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = fileno(file_);
    // Returns the descriptor used before, which TearDown needs.
    prev_ = setOutputFd(fd_);
  }
  void TearDown() override {
    // Restored before the file is closed, so the log never points at a closed descriptor.
    setOutputFd(prev_);
    std::fclose(file_);
  }
  // Everything logged so far, and the file emptied.
  std::string take() {
    std::string out;
    char buf[4096];
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(ftruncate(fd_, 0), 0);
    // Truncating doesn't move the file offset. Without this, the next line would be written at the
    // old position, after a gap of zero bytes.
    lseek(fd_, 0, SEEK_SET);
    return out;
  }
  // The line without "at=<file>:<line> ".
  std::string takePairs() {
    std::string line = take();
    // Two spaces follow the location, and only the first is cut off. That is why expected texts in
    // the tables start with a space.
    size_t space = line.find(' ');
    return space == std::string::npos ? line : line.substr(space + 1);
  }

  Context ctx_ = Context::background();
  // Opened when the fixture is constructed, so it exists before SetUp asks for its descriptor.
  std::FILE* file_ = std::tmpfile();
  int fd_ = -1;
  int prev_ = -1;
};

TEST_F(LogTest, LineNamesTheCallersFileAndLine) {
  // Counts on the call being on the very next line; anything put between the two breaks the
  // expected number.
  int line = __LINE__ + 1;
  printkv(ctx_, "at", "markDone", "outcome", "no_job_row", "repo", "web");
  EXPECT_EQ(take(), "at=log_test.cpp:" + std::to_string(line) +
                        "  at=markDone outcome=no_job_row repo=web\n");
  // With no pairs, one space is left after the location. The call must again follow directly.
  line = __LINE__ + 1;
  printkv(ctx_);
  EXPECT_EQ(take(), "at=log_test.cpp:" + std::to_string(line) + " \n");
}

TEST_F(LogTest, KeysAndValues) {
  struct Case {
    std::string_view name;
    std::function<void(const Context&)> log;
    std::string_view want;
  };
  // A space, tab, line break or one of , ; | & makes a value quoted; = and " alone do not.
  // Escaping happens only inside quotes: there \x01 and the invalid byte \xff are written out
  // while valid UTF-8 stays, but x\x01y has no trigger and passes through raw. In keys such
  // characters, and = and " too, each become a dash, and an empty key becomes a question mark.
  const Case cases[] = {
      {"space quotes", [](auto& c) { printkv(c, "a", "x y"); }, R"( a="x y")"},
      {"key space", [](auto& c) { printkv(c, "a b", 1); }, " a-b=1"},
      {"lone key", [](auto& c) { printkv(c, "k"); }, R"( k= log-error="odd number of log params")"},
      {"odd after pairs", [](auto& c) { printkv(c, "a", 1, "b"); },
       R"( a=1 b= log-error="odd number of log params")"},
      {"equals unquoted", [](auto& c) { printkv(c, "a", "a=b"); }, " a=a=b"},
      {"quote unquoted", [](auto& c) { printkv(c, "a", "say\"hi\""); }, " a=say\"hi\""},
      {"tab escaped", [](auto& c) { printkv(c, "a", "x\ty"); }, R"( a="x\ty")"},
      {"every trigger", [](auto& c) { printkv(c, "a", "1,2;3|4&5\n6\r"); },
       R"( a="1,2;3|4&5\n6\r")"},
      {"escapes inside quotes", [](auto& c) { printkv(c, "a", "\"q\" \\ \x01 \xc3\xa9 \xff"); },
       " a=\"\\\"q\\\" \\\\ \\x01 \xc3\xa9 \\xff\""},
      {"control without trigger", [](auto& c) { printkv(c, "a", "x\x01y"); }, " a=x\x01y"},
      {"empty key", [](auto& c) { printkv(c, "", "v"); }, " ?=v"},
      {"key characters", [](auto& c) { printkv(c, "k ,;|&\t\n\r=\"", "v"); }, " k----------=v"},
      {"empty value", [](auto& c) { printkv(c, "a", ""); }, " a="},
      {"numeric key", [](auto& c) { printkv(c, 7, 8); }, " 7=8"},
  };
  for (const Case& c : cases) {
    c.log(ctx_);
    EXPECT_EQ(takePairs(), std::string(c.want) + "\n") << c.name;
  }
}

TEST_F(LogTest, PlainTextOfValues) {
  struct Case {
    std::string_view name;
    std::function<void(const Context&)> log;
    std::string_view want;
  };
  const std::optional<int> none;
  // A null pointer of text type, which must print like nullptr and the empty optional.
  const char* nullText = nullptr;
  // Floats take their shortest form, so 0.1f prints as 0.1. Exponents depend on size: 123456 and
  // 0.0001 stay plain, while 1e6 gives 1e+06 and 1.5e-5 gives 1.5e-05. Lists and records are
  // quoted for the spaces they contain.
  const Case cases[] = {
      {"ints", [](auto& c) { printkv(c, "a", -5, "b", std::numeric_limits<uint64_t>::max()); },
       " a=-5 b=18446744073709551615"},
      {"bool and char", [](auto& c) { printkv(c, "a", true, "b", 'x'); }, " a=true b=x"},
      {"floats", [](auto& c) { printkv(c, "a", 0.1, "b", 1e6, "c", 123456.0, "d", 1.5e-5); },
       " a=0.1 b=1e+06 c=123456 d=1.5e-05"},
      {"more floats", [](auto& c) { printkv(c, "a", 0.1f, "b", 2.5, "c", -0.0, "d", 1e21); },
       " a=0.1 b=2.5 c=-0 d=1e+21"},
      {"float specials",
       [](auto& c) { printkv(c, "a", std::nan(""), "b", HUGE_VAL, "c", -HUGE_VAL, "d", 0.0001); },
       " a=NaN b=+Inf c=-Inf d=0.0001"},
      {"error by message", [](auto& c) { printkv(c, "err", Error("boom")); }, " err=boom"},
      {"nil", [&](auto& c) { printkv(c, "a", nullptr, "b", none, "c", nullText); },
       " a=<nil> b=<nil> c=<nil>"},
      {"optional value", [](auto& c) { printkv(c, "a", std::optional<int>(3)); }, " a=3"},
      {"duration", [](auto& c) { printkv(c, "took", 1500ms); }, " took=1.5s"},
      {"time", [](auto& c) { printkv(c, "t", TimePoint{} + 1500ms); }, " t=1970-01-01T00:00:01.5Z"},
      {"list",
       [](auto& c) {
         printkv(c, "ids", std::vector<int>{1, 2});
       },
       R"( ids="[1 2]")"},
      {"record",
       [](auto& c) {
         printkv(c, "p", Point{1, 2});
       },
       R"( p="{1 2}")"},
      {"nested record",
       [](auto& c) {
         printkv(c, "b", Box{"b1", {3, 4}});
       },
       R"( b="{b1 {3 4}}")"},
      {"own text form", [](auto& c) { printkv(c, "n", Named{"x"}); }, " n=named:x"},
  };
  for (const Case& c : cases) {
    c.log(ctx_);
    EXPECT_EQ(takePairs(), std::string(c.want) + "\n") << c.name;
  }
}

TEST_F(LogTest, ErrorPutsWordsInFront) {
  const Error refused("connection refused");
  // The words come before the message, with a colon between. The joined text is then quoted by the
  // same rule as other values, so the lone "boom" below stays bare.
  error(ctx_, refused, "listener");
  EXPECT_EQ(takePairs(), " error=\"listener: connection refused\"\n");
  error(ctx_, Error("boom"));
  EXPECT_EQ(takePairs(), " error=boom\n");
  // Words join without spaces, except between two that are not text.
  error(ctx_, Error("boom"), "step", 3);
  EXPECT_EQ(takePairs(), " error=\"step3: boom\"\n");
  error(ctx_, Error("boom"), 1, 2);
  EXPECT_EQ(takePairs(), " error=\"1 2: boom\"\n");
  // error() must report its caller's location too, so the call stays on the next line.
  int line = __LINE__ + 1;
  error(ctx_, wrap("reading", refused), "step");
  EXPECT_EQ(take(), "at=log_test.cpp:" + std::to_string(line) +
                        "  error=\"step: reading: connection refused\"\n");
}

// The statement runs in a child process, so neither the exit nor the redirected output affects
// this one. The pattern's raw string contains a real line break, which requires the line to end
// with one.
TEST(LogDeathTest, FatalExitsWithStatusOneAfterTheLine) {
  // The line goes to standard output, here pointed at stderr where the death test reads.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        fatalkv(Context::background(), "at", "start", "error", "no database");
      },
      ::testing::ExitedWithCode(1),
      R"(^at=log_test\.cpp:[0-9]+  at=start error="no database"
$)");
}

TEST(LogConcurrency, LinesFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // Has to drain the pipe while the writers run: 16,000 lines of over 300 bytes don't fit in its
  // buffer, and the writers would block for good.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  const int prev = setOutputFd(fds[1]);
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> writers;
  const Context ctx = Context::background();
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&ctx, t] {
      // Each thread repeats its own letter, 300 times c for thread 2, so bytes from another thread
      // would show up.
      const std::string payload(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) printkv(ctx, "t", t, "i", i, "v", payload);
    });
  }
  for (auto& w : writers) w.join();
  setOutputFd(prev);
  // With the writers done, closing the last write end makes the reader's read return 0; without it
  // the join below would never finish.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::map<int, int> next;  // per thread, the next line number expected
  size_t start = 0, lines = 0;
  while (start < got.size()) {
    size_t nl = got.find('\n', start);
    // Even the last line must be complete.
    ASSERT_NE(nl, std::string::npos);
    std::string line = got.substr(start, nl - start);
    start = nl + 1;
    lines++;
    int t = -1, i = -1;
    char file[64];
    int loc;
    // The width of 63 leaves room in file for the terminating zero. All four fields must parse.
    ASSERT_EQ(std::sscanf(line.c_str(), "at=%63[^:]:%d  t=%d i=%d v=", file, &loc, &t, &i), 4)
        << line.substr(0, 80);
    // Checked before t is used to pick a counter and a letter.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    // Counters start at 0 on first use, so a lost, repeated or reordered line within one thread
    // fails here.
    EXPECT_EQ(i, next[t]++);
    const std::string want = " v=" + std::string(300, static_cast<char>('a' + t));
    ASSERT_TRUE(line.ends_with(want)) << line.substr(0, 80);
  }
  EXPECT_EQ(lines, size_t{kThreads} * kLines);
}

}  // namespace
}  // namespace kelvane::log
