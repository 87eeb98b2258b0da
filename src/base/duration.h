// Durations in the 1h2m3.5s / 850.5ms text form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane {

// Parses a signed sequence of decimal numbers, each with an optional fraction and a unit:
// ns, us (or µs), ms, s, m, h; as in 90s, 1h30m, 1.5h, -300ms. A lone "0" needs no unit.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// The shortest text that parses back to d: 1h0m0s, 2m3.1s, 1.234567891s, 850.5ms, 1.5µs, 5ns,
// 0s. Durations under a second use the largest unit below it that keeps the number >= 1.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace kelvane
