// How many failed sign-ins the farmer takes: per client address and per account, a number of
// failures a minute (KELVANE_SIGNIN_LIMIT), past which sign-in attempts are refused until the
// minute is over. Failures and refusals are logged as counts once a minute, never the codes.
// Kept in memory: one farmer process serves every sign-in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kelvane::farmer::accounts {

inline constexpr int64_t kDefaultSignInLimit = 10;
inline constexpr std::string_view kTooManySignIns = "too many sign-in attempts; wait a minute";

class SignInLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // limit failures a minute per key; 0 or less turns the limit off.
  explicit SignInLimit(int64_t limit = kDefaultSignInLimit) : limit_(limit) {}

  // Whether an attempt from the address (and, when known, for the account) may go on; a
  // refusal is counted.
  bool allow(std::string_view address, std::string_view account = {});
  // Counts a failed attempt against the address and, when known, the account.
  void failed(std::string_view address, std::string_view account = {});

  // For tests: the clock the limit reads.
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Window {
    Clock::time_point start;
    int64_t failures = 0;
  };
  // The key's failures in its current minute (mu_ held).
  int64_t failuresOf(const std::string& key, Clock::time_point now);
  // Logs and restarts the minute's counts when it is over (mu_ held).
  void roll(Clock::time_point now);

  const int64_t limit_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;  // guarded by mu_
  Clock::time_point minute_{};                          // guarded by mu_
  int64_t failedCount_ = 0, refusedCount_ = 0;          // this minute's; guarded by mu_
};

}  // namespace kelvane::farmer::accounts
