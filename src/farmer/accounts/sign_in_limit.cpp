/*
 * Counts failed sign-ins in one-minute windows and refuses attempts once a window is full.
 * Addresses and accounts share one map, told apart by a prefix on the key. Callers ask allow
 * before an attempt and report a bad one to failed; both take the mutex and call roll first. No
 * timer runs, so a minute's counts are logged by the first call after it ends.
 */
#include "farmer/accounts/sign_in_limit.h"

#include "log/log.h"

namespace kelvane::farmer::accounts {

namespace {

constexpr auto kMinute = std::chrono::minutes(1);

std::string addressKey(std::string_view a) { return "address " + std::string(a); }
std::string accountKey(std::string_view a) { return "account " + std::string(a); }

}  // namespace

int64_t SignInLimit::failuresOf(const std::string& key, Clock::time_point now) {
  auto it = windows_.find(key);
  if (it == windows_.end() || now - it->second.start >= kMinute) return 0;
  return it->second.failures;
}

void SignInLimit::roll(Clock::time_point now) {
  if (now - minute_ < kMinute) return;
  if (failedCount_ > 0 || refusedCount_ > 0) {
    log::printkv(Context::background(), "at", "signInLimit", "failed", failedCount_, "refused",
                 refusedCount_, "per", "minute");
  }
  minute_ = now;
  failedCount_ = refusedCount_ = 0;
  // Drops windows that have run out, so keys that stopped failing do not pile up in the map.
  std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= kMinute; });
}

bool SignInLimit::allow(std::string_view address, std::string_view account) {
  if (limit_ <= 0) return true;
  Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  roll(now);
  // With a limit of 10, the tenth failure is still let through and the next attempt is refused.
  // Refusals do not add failures, so waiting ends the block.
  bool over = failuresOf(addressKey(address), now) >= limit_ ||
              (!account.empty() && failuresOf(accountKey(account), now) >= limit_);
  if (!over) return true;
  // The first refusal of a minute is told at once; the rest are counted.
  if (refusedCount_++ == 0) {
    log::printkv(Context::background(), "at", "signInLimit", "outcome", "refusing", "limit",
                 limit_);
  }
  return false;
}

void SignInLimit::failed(std::string_view address, std::string_view account) {
  if (limit_ <= 0) return;
  Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  roll(now);
  failedCount_++;
  for (std::string key : {addressKey(address), account.empty() ? "" : accountKey(account)}) {
    if (key.empty()) continue;
    Window& w = windows_[key];
    // A window just created by the lookup has no failures, so it starts here too. The minute runs
    // from the first failure, not from the latest.
    if (w.failures == 0 || now - w.start >= kMinute) w = Window{.start = now, .failures = 0};
    w.failures++;
  }
}

}  // namespace kelvane::farmer::accounts
