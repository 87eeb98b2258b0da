// How long the texts people and tools send may be. A title or a name is shown on every list
// that holds it, so a long one costs every reader; bodies and comments get room for real prose.
// Names and titles count characters, bodies count bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace kelvane::farmer {

inline constexpr size_t kTitleChars = 300;      // change titles
inline constexpr size_t kNameChars = 100;       // owners, repo names, slugs, service names
inline constexpr size_t kEmailChars = 254;      // e-mail addresses, and deployers (a name or one)
inline constexpr size_t kRefChars = 255;        // branch names and deployed source refs
inline constexpr size_t kBodyBytes = 64 << 10;  // change descriptions and comments

// "<what> is longer than <max> characters" when text has more characters than max.
Status checkChars(std::string_view what, std::string_view text, size_t max);
// "<what> is longer than 64 KiB (65536 bytes)" when text has more bytes than kBodyBytes.
Status checkBody(std::string_view what, std::string_view text);

}  // namespace kelvane::farmer
