// Strict decimal integers.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kelvane {

// An optional sign followed by decimal digits, nothing else (no spaces, no 0x, no '_'), within
// int64. Errors read `parsing "12x": invalid syntax` or `parsing "9...9": value out of range`.
Result<int64_t> parseInt(std::string_view s);

}  // namespace kelvane
