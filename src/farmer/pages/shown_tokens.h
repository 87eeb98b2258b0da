// A token issued from the settings page waits here, in clear and only in memory, between the
// form post that issued it and the one page load that shows it: a reload after that shows
// nothing and issues nothing. Each waits for one read by the same session, at most a minute.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/timefmt.h"

namespace kelvane::farmer::pages {

struct ShownToken {
  std::string token;
  std::string holder;
};

class ShownTokens {
 public:
  static constexpr std::chrono::seconds kWait{60};

  // Keeps the token for the session (its cookie text) and gives the key that takes it back;
  // an empty key when no random key could be made (the token is then not kept).
  std::string put(std::string session, ShownToken t, TimePoint now);
  // The token under key, once, when the same session asks within the wait.
  std::optional<ShownToken> take(std::string_view key, std::string_view session, TimePoint now);

 private:
  struct Entry {
    std::string session;
    ShownToken shown;
    TimePoint until;
  };
  std::mutex mu_;  // guards waiting_
  std::map<std::string, Entry, std::less<>> waiting_;
};

}  // namespace kelvane::farmer::pages
