// The signed session value a dashboard user's cookie carries: "<account id>:<expiry>.<sig>",
// the expiry in Unix seconds and the signature an HMAC-SHA-256 under the session key. The
// farmer keeps no session table; the value expires by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace kelvane::farmer::accounts {

// 32 bytes: SHA-256 of a fixed 16-byte label and SECURE_KEY; empty for an empty SECURE_KEY,
// under which nothing verifies. The farmer and `kelvane login` derive it the same way, so a
// code printed on the farmer's machine verifies in the running farmer.
std::string sessionKey(std::string_view secureKey);

// HMAC-SHA-256 of text under key in unpadded URL-safe Base64: always 43 characters.
std::string signature(std::string_view key, std::string_view text);

std::string signSession(std::string_view key, int64_t accountID, TimePoint expiry);

// The account id of a value signed under key that has not expired at now, or none.
std::optional<int64_t> parseSession(std::string_view key, std::string_view value, TimePoint now);

// Whole seconds since the Unix epoch, rounded down.
int64_t unixSeconds(TimePoint t);
// Whether now is later than the instant the Unix second begins (compared without overflow for
// any second).
bool pastSecond(TimePoint now, int64_t second);

}  // namespace kelvane::farmer::accounts
