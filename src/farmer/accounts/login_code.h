// Login codes: "<account>-<expiry>-<nonce>-<tag>", four numbers in Crockford's Base32, the tag
// the first 8 bytes of an HMAC-SHA-256 under the session key. Printed by `kelvane login` on the
// farmer's machine and good for five minutes and one use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace kelvane::farmer::accounts {

// A code for the account that expires at expiry; fails only when the random source does.
Result<std::string> signLoginCode(std::string_view key, int64_t accountID, TimePoint expiry);

struct VerifiedCode {
  int64_t accountID = 0;
  // The one spelling of the code: upper case, no leading zeros, 0 and 1 for O, I and L. Every
  // spelling that verifies is spent under it.
  std::string canonical;
};

// The code's account and canonical form if it is signed under key and not expired at now. The
// digits may be written in either case, with O for 0, I or L for 1, and leading zeros.
std::optional<VerifiedCode> parseLoginCode(std::string_view key, std::string_view code,
                                           TimePoint now);

}  // namespace kelvane::farmer::accounts
