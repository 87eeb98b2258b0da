// A database server that has stopped (frozen by SIGSTOP, say) must not hold the caller: the
// server here greets like PostgreSQL and then never answers again, not even cancel requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "db/db.h"

namespace kelvane::db {
namespace {

using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1. With greet set, it answers the login of each and then
// reads whatever comes without answering; cancel requests are counted and left unanswered.
class FrozenServer {
 public:
  explicit FrozenServer(bool greet) : greet_(greet) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    if (pipe(stop_) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { run(); });
  }
  ~FrozenServer() {
    (void)!write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, c] : conns_) close(fd);
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }

  std::string url() const {
    return fmt::format(
        "host=127.0.0.1 port={} user=kelvane dbname=frozen sslmode=disable gssencmode=disable",
        port_);
  }
  // Waits until n sessions have sent a statement; false after a minute (a hang guard).
  bool waitStatements(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return statements_ >= n; });
  }
  // Waits until n cancel requests have arrived; false after a minute (a hang guard).
  bool waitCancels(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return cancels_ >= n; });
  }
  int cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }

 private:
  enum class State { kStartup, kSession, kCancel };
  struct ConnState {
    State state = State::kStartup;
    std::string in;
    bool sentStatement = false;
  };

  static void put32(std::string& out, uint32_t v) {
    v = htonl(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
  }
  static uint32_t get32(const std::string& s, size_t at) {
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return ntohl(v);
  }
  static std::string greeting() {
    std::string out;
    out += 'R';
    put32(out, 8);
    put32(out, 0);
    for (auto [k, v] : {std::pair{"server_version", "15.0"},
                        {"client_encoding", "UTF8"},
                        {"standard_conforming_strings", "on"},
                        {"integer_datetimes", "on"}}) {
      std::string body = std::string(k) + '\0' + v + '\0';
      out += 'S';
      put32(out, static_cast<uint32_t>(body.size() + 4));
      out += body;
    }
    out += 'K';
    put32(out, 12);
    put32(out, 4242);
    put32(out, 7);
    out += 'Z';
    put32(out, 5);
    out += 'I';
    return out;
  }

  void handle(int fd, ConnState& c) {
    while (c.state == State::kStartup && c.in.size() >= 8 && c.in.size() >= get32(c.in, 0)) {
      uint32_t len = get32(c.in, 0), code = get32(c.in, 4);
      c.in.erase(0, len);
      if (code == 80877103 || code == 80877104) {  // TLS or GSS encryption: not offered
        (void)!write(fd, "N", 1);
      } else if (code == 80877102) {
        c.state = State::kCancel;
        std::lock_guard lock(mu_);
        cancels_++;
        cv_.notify_all();
      } else {
        c.state = State::kSession;
        std::string g = greeting();
        (void)!write(fd, g.data(), g.size());
      }
    }
    if (c.state == State::kSession && !c.in.empty() && !c.sentStatement) {
      c.sentStatement = true;
      std::lock_guard lock(mu_);
      statements_++;
      cv_.notify_all();
    }
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      if (greet_) {
        for (auto& [fd, c] : conns_) fds.push_back({fd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_[c] = ConnState{};
      }
      for (size_t i = 2; i < fds.size(); i++) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          conns_.erase(fds[i].fd);
          continue;
        }
        ConnState& c = conns_[fds[i].fd];
        c.in.append(buf, size_t(n));
        handle(fds[i].fd, c);
      }
    }
  }

  bool greet_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::map<int, ConnState> conns_;  // only the server thread touches it until it is joined
  std::mutex mu_;
  std::condition_variable cv_;
  int statements_ = 0;
  int cancels_ = 0;
};

// Runs fn on a thread of its own and gives its result; a call that has not returned within a
// minute is a hang, reported before the test binary ends.
template <typename T>
T guarded(std::function<T()> fn) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return: the thread is held by the database";
    std::_Exit(1);
  }
  return result.get();
}

class FrozenServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Closing the server answers every cancel still out; wait for them so that tests do not
    // share cancel slots.
    server_.reset();
    for (int i = 0; i < 6000 && cancelsInFlight() > 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cancelsInFlight(), 0);
  }
  FrozenServer& start(bool greet) {
    server_ = std::make_unique<FrozenServer>(greet);
    return *server_;
  }
  static Limits quick(std::chrono::milliseconds statement) {
    Limits l;
    l.connect = 300ms;
    l.statement = statement;
    l.cancelGrace = 200ms;
    return l;
  }
  std::unique_ptr<FrozenServer> server_;
};

TEST_F(FrozenServerTest, ConnectingGivesUpOnAServerThatNeverAnswers) {
  FrozenServer& s = start(false);
  auto pool = guarded<Result<std::unique_ptr<Pool>>>(
      [&] { return Pool::open(Context::background(), s.url(), 1, quick(0ms)); });
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "connecting to the database: no answer within 300ms");
}

TEST_F(FrozenServerTest, StatementReturnsAnErrorWhileItsCancelIsStillUnanswered) {
  FrozenServer& s = start(true);
  auto pool = Pool::open(Context::background(), s.url(), 1, quick(200ms));
  ASSERT_TRUE(pool) << pool.error().message();
  for (int round = 1; round <= 2; round++) {
    auto r =
        guarded<Result<Rows>>([&] { return (*pool)->query(Context::background(), "SELECT 1"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "database statement: no answer within 200ms");
    // The cancel reached the server, which has not answered it, and yet the caller is back.
    ASSERT_TRUE(s.waitCancels(round));
    EXPECT_EQ(cancelsInFlight(), round);
  }
  // The connection that never answered was given up, not handed out again.
  EXPECT_LE((*pool)->openConnections(), 1);
}

TEST_F(FrozenServerTest, EndedContextReturnsWithoutAStatementLimit) {
  FrozenServer& s = start(true);
  auto pool = Pool::open(Context::background(), s.url(), 1, quick(0ms));
  ASSERT_TRUE(pool) << pool.error().message();
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceler([&, &cancel = cancel] {
    if (s.waitStatements(1)) cancel();
  });
  auto r = guarded<Result<Rows>>([&, &ctx = ctx] { return (*pool)->query(ctx, "SELECT 1"); });
  canceler.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(s.waitCancels(1));
}

TEST_F(FrozenServerTest, MoreStuckStatementsThanCancelSlotsAllReturn) {
  FrozenServer& s = start(true);
  constexpr int kCallers = 3 * kMaxCancelsAtOnce;
  auto pool = Pool::open(Context::background(), s.url(), kCallers, quick(200ms));
  ASSERT_TRUE(pool) << pool.error().message();
  auto results = guarded<std::vector<Status>>([&] {
    std::vector<Status> out(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; i++) {
      callers.emplace_back([&, i] { out[i] = (*pool)->ping(Context::background()); });
    }
    for (auto& t : callers) t.join();
    return out;
  });
  for (const Status& st : results) EXPECT_FALSE(st);
  EXPECT_LE(s.cancels(), kMaxCancelsAtOnce);
}

// Callers beyond the pool's size must not queue behind connections the frozen server holds:
// each would otherwise wait out the statement limit of the callers before it, one after
// another, and a burst of requests would pin its threads for minutes.
TEST_F(FrozenServerTest, WaitingForAConnectionGivesUpBeforeTheStuckStatementEnds) {
  FrozenServer& s = start(true);
  auto pool = Pool::open(Context::background(), s.url(), 1, quick(3s));
  ASSERT_TRUE(pool) << pool.error().message();
  std::atomic<int> order{0};
  int holderDone = 0, waiterDone = 0;
  auto results = guarded<std::pair<Status, Status>>([&] {
    Status holder, waiter;
    std::thread t([&] {
      holder = (*pool)->ping(Context::background());
      holderDone = ++order;
    });
    // The only connection is now held by a statement the server never answers.
    if (s.waitStatements(1)) {
      waiter = (*pool)->ping(Context::background());
      waiterDone = ++order;
    }
    t.join();
    return std::pair{holder, waiter};
  });
  ASSERT_FALSE(results.first);
  ASSERT_FALSE(results.second);
  EXPECT_EQ(results.second.error().message(),
            "waiting for a database connection: none free within 300ms");
  EXPECT_LT(waiterDone, holderDone) << "the waiter queued behind the stuck statement";
}

}  // namespace
}  // namespace kelvane::db
