// Points in time as RFC 3339 text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace kelvane {

using TimePoint = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);

// t in UTC with the fraction written only as far as it is non-zero:
// 2026-07-29T18:30:00.123Z, 2026-07-29T18:30:00Z.
std::string formatTime(TimePoint t);

// Reads YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), the fraction 1 to 9 digits. Times
// outside what TimePoint holds (about the years 1678 to 2261) are refused.
Result<TimePoint> parseTime(std::string_view s);

}  // namespace kelvane
