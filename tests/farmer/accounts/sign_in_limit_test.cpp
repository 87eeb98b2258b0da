// The limit of failed sign-ins, on a clock the test moves: per address and per account, for a
// minute from the first failure, and its log of counts.
#include "farmer/accounts/sign_in_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace kelvane::farmer::accounts {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the limiter by moving time by hand: limit_ reads now_ through the clock set in SetUp, so
// advance() takes effect at its next call and nothing sleeps. Tests report failures with failed()
// and ask with allow(), which may also write to the log.
class SignInLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limit_.setClock([this] { return now_; });
  }
  void advance(std::chrono::seconds s) { now_ += s; }

  SignInLimit::Clock::time_point now_ = SignInLimit::Clock::time_point(std::chrono::hours(100));
  SignInLimit limit_{3};
};

TEST_F(SignInLimitTest, FailuresPerAddressAndPerAccountCloseTheMinute) {
  for (int i = 0; i < 3; i++) {
    // The question comes before the failure is counted, so the third round still passes with two
    // failures behind it; the third failure closes the minute.
    EXPECT_TRUE(limit_.allow("10.0.0.1", "7")) << i;
    limit_.failed("10.0.0.1", "7");
  }
  EXPECT_FALSE(limit_.allow("10.0.0.1")) << "the address is spent";
  EXPECT_FALSE(limit_.allow("10.0.0.2", "7")) << "so is the account, from anywhere";
  EXPECT_TRUE(limit_.allow("10.0.0.2", "8")) << "others go on";
  EXPECT_TRUE(limit_.allow("10.0.0.2"));
  advance(std::chrono::seconds(59));
  EXPECT_FALSE(limit_.allow("10.0.0.1"));
  // 59 and 1 make exactly 60 seconds, so the limit ends at the minute itself.
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(limit_.allow("10.0.0.1", "7")) << "a minute after the first failure";
}

TEST_F(SignInLimitTest, ZeroTurnsItOff) {
  SignInLimit off(0);
  for (int i = 0; i < 100; i++) off.failed("10.0.0.1", "7");
  EXPECT_TRUE(off.allow("10.0.0.1", "7"));
}

TEST_F(SignInLimitTest, RefusalsAreLoggedAsCountsOnceAMinute) {
  farmer::testing::LogCapture log;
  for (int i = 0; i < 5; i++) limit_.failed("10.0.0.1", "7");
  for (int i = 0; i < 1000; i++) EXPECT_FALSE(limit_.allow("10.0.0.1", "7"));
  std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_THAT(text, HasSubstr("at=signInLimit outcome=refusing limit=3"));
  // The summary of a minute appears once that minute is over and the limiter is used again, which
  // brings the log to two lines.
  advance(std::chrono::seconds(61));
  EXPECT_TRUE(limit_.allow("10.0.0.1", "7"));
  text = log.text();
  EXPECT_THAT(text, HasSubstr("at=signInLimit failed=5 refused=1000 per=minute"));
  EXPECT_THAT(text, Not(HasSubstr("10.0.0.1")));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace
}  // namespace kelvane::farmer::accounts
