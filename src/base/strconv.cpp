/*
 * Parses a signed decimal by building its magnitude unsigned and applying the sign last.
 */
#include "base/strconv.h"

#include <limits>
#include <string>

#include "base/text.h"

namespace kelvane {

Result<int64_t> parseInt(std::string_view s) {
  auto bad = [&](const char* why) { return fail("parsing " + quote(s) + ": " + why); };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return bad("invalid syntax");
  // Accumulated as a magnitude so that the most negative value is reachable.
  const uint64_t limit = neg ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t v = 0;
  bool overflow = false;
  // Scanning goes on after an overflow so that a later bad character is still reported as invalid
  // syntax.
  for (char c : digits) {
    if (c < '0' || c > '9') return bad("invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > limit without overflowing: with v = 922337203685477580 and no minus sign,
    // d = 7 fits and d = 8 does not.
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return bad("value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace kelvane
