/*
 * Runs a Listener against a real PostgreSQL test database. The fixture opens both, notifications
 * go out through the database's pool, and the listener's own connection picks them up. Each test
 * first listens on a channel, then provokes a notification, a cancellation or a lost connection,
 * and checks what the wait returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/db.h"
#include "db/testing.h"

namespace kelvane::db {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing::TestDb::create();
    // A fatal failure here makes gtest skip the test body, so tests may use db_ and listener_
    // unchecked.
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto l = Listener::open(ctx_, db_->url());
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
  }
  void notify(std::string_view channel, std::string_view payload) {
    auto r = db_->pool().query(ctx_, "SELECT pg_notify($1, $2)", {channel, payload});
    ASSERT_TRUE(r) << r.error().message();
  }
  Result<Notification> next() {
    // The deadline turns a notification that never comes into a failed Result instead of a hung
    // test.
    auto [ctx, stop] = withTimeout(ctx_, 10s);
    return listener_->wait(ctx);
  }

  Context ctx_ = Context::background();
  std::unique_ptr<testing::TestDb> db_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, DeliversNotificationsInOrder) {
  ASSERT_TRUE(listener_->listen(ctx_, "state_wakeup"));
  // Capitals, a space and quotes survive only if the name is quoted as an identifier; pg_notify
  // takes it as plain text, so both sides must agree exactly.
  ASSERT_TRUE(listener_->listen(ctx_, "Odd \"Chan\""));
  // Sent first, so a stray delivery would show up ahead of payload 0.
  notify("ignored_channel", "x");
  for (int i = 0; i < 50; i++)
    notify(i % 2 == 0 ? "state_wakeup" : "Odd \"Chan\"", std::to_string(i));
  // Sent from one transaction, they arrive at its commit, still in order.
  auto tx = db_->pool().begin(ctx_);
  ASSERT_TRUE(tx);
  for (int i = 50; i < 60; i++) {
    ASSERT_TRUE(tx->query(ctx_, "SELECT pg_notify('state_wakeup', $1)", {std::to_string(i)}));
  }
  ASSERT_TRUE(tx->commit(ctx_));
  for (int i = 0; i < 60; i++) {
    auto n = next();
    ASSERT_TRUE(n) << i << ": " << n.error().message();
    EXPECT_EQ(n->channel, i < 50 && i % 2 == 1 ? "Odd \"Chan\"" : "state_wakeup");
    EXPECT_EQ(n->payload, std::to_string(i));
  }
}

TEST_F(ListenerTest, UnlistenStopsDelivery) {
  ASSERT_TRUE(listener_->listen(ctx_, "a"));
  ASSERT_TRUE(listener_->listen(ctx_, "b"));
  ASSERT_TRUE(listener_->unlisten(ctx_, "a"));
  // If "a" were still subscribed, its notification would arrive before the one on "b".
  notify("a", "1");
  notify("b", "2");
  auto n = next();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->channel, "b");
}

TEST_F(ListenerTest, WaitReturnsWhenTheContextEnds) {
  ASSERT_TRUE(listener_->listen(ctx_, "quiet"));
  auto [ctx, cancel] = withCancel(ctx_);
  std::thread t([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = steady_clock::now();
  auto n = listener_->wait(ctx);
  // Join before any ASSERT can return, because destroying a joinable thread ends the process.
  t.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), errCanceled)) << n.error().message();
  EXPECT_LT(steady_clock::now() - start, 3s);
  // The listener keeps working afterwards.
  notify("quiet", "after");
  auto later = next();
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->payload, "after");
}

TEST_F(ListenerTest, LostConnectionEndsTheWaitWithAnError) {
  ASSERT_TRUE(listener_->listen(ctx_, "gone"));
  auto r = db_->pool().query(
      ctx_,
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid() AND query LIKE 'LISTEN%'");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  auto n = next();
  ASSERT_FALSE(n);
  // Running into the deadline of next() would also fail, so this tells a noticed disconnect from a
  // mere timeout.
  EXPECT_FALSE(is(n.error(), errDeadlineExceeded)) << n.error().message();
  EXPECT_FALSE(listener_->listen(ctx_, "again"));
}

}  // namespace
}  // namespace kelvane::db
