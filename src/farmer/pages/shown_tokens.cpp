/*
 * Passes a token from one request to a later one through a mutex-guarded map: put files it under a
 * random key, take removes it.
 */
#include "farmer/pages/shown_tokens.h"

#include "farmer/accounts/tokens.h"

namespace kelvane::farmer::pages {

std::string ShownTokens::put(std::string session, ShownToken t, TimePoint now) {
  auto key = accounts::newHex(16);
  if (!key) return "";
  std::lock_guard lock(mu_);
  // No timer clears the map; entries that were not collected go at the next put.
  std::erase_if(waiting_, [&](const auto& e) { return e.second.until <= now; });
  waiting_.insert_or_assign(*key, Entry{std::move(session), std::move(t), now + kWait});
  return *key;
}

std::optional<ShownToken> ShownTokens::take(std::string_view key, std::string_view session,
                                            TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return std::nullopt;
  if (it->second.session != session) return std::nullopt;  // not yours: left for its owner
  Entry e = std::move(it->second);
  waiting_.erase(it);
  // A token put at 12:00:00 and asked for at 12:01:00 is already too late.
  if (e.until <= now) return std::nullopt;
  return std::move(e.shown);
}

}  // namespace kelvane::farmer::pages
