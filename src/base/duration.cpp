/*
 * Converts between nanosecond counts and text such as 1h30m. Parsing walks the text once: helpers
 * strip the digits, fraction and unit they read from the front of the view, and each term is
 * scaled and added to a total. Magnitudes are kept unsigned with the sign apart, so the most
 * negative count can be handled. Formatting works from the smallest digit up, building the text
 * backwards and reversing it at the end.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/text.h"

namespace kelvane {

namespace {

// 2^63, the magnitude of the lowest int64_t and one more than the highest.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

Error invalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + quote(orig));
}

// Reads the leading digits of s; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Tested before multiplying, so that v * 10 plus a digit cannot wrap around 64 bits.
    if (v > kMaxMagnitude / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits after a decimal point as f / scale; digits past what fits are dropped.
void leadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  size_t i = 0;
  f = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Surplus digits are still consumed, so that s ends up at the unit.
    if (overflow) continue;
    if (f > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // Accepts both the micro sign (U+00B5) and the Greek letter mu (U+03BC).
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000'000;
  if (u == "s") return 1000'000'000;
  if (u == "m") return 60 * uint64_t{1000'000'000};
  if (u == "h") return 3600 * uint64_t{1000'000'000};
  // No unit is zero long, so 0 tells the caller that the name is unknown.
  return 0;
}

bool isDigitOrDot(char c) { return c == '.' || (c >= '0' && c <= '9'); }

// Writes v / 10^prec's fraction (".5", without trailing zeros, nothing when zero) in front of
// the text built so far (which grows leftwards) and returns v / 10^prec.
uint64_t prependFraction(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Stays set from the first nonzero digit on, so zeros further left survive: 1050 with prec 3
    // gives ".05" and returns 1.
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void prependInt(std::string& rev, uint64_t v) {
  // Runs at least once, so that zero prints as "0", as in 1h0m0s.
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(invalidDuration(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!isDigitOrDot(s[0])) return fail(invalidDuration(orig));
    size_t before = s.size();
    uint64_t v;
    if (!leadingInt(s, v)) return fail(invalidDuration(orig));
    bool pre = s.size() != before;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != before;
    }
    // One side of the point is enough: ".5s" and "5.s" parse, ".s" does not.
    if (!pre && !post) return fail(invalidDuration(orig));
    size_t i = 0;
    while (i < s.size() && !isDigitOrDot(s[i])) i++;
    if (i == 0) return fail("time: missing unit in duration " + quote(orig));
    // The unit runs up to the next digit or dot, so spaces become part of it and make it unknown.
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return fail(Error("time: unknown unit " + quote(u) + " in duration " + quote(orig)));
    }
    // Dividing the limit avoids the overflow that testing v * unit would risk.
    if (v > kMaxMagnitude / unit) return fail(invalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // For 1.5h, v is 3.6e12 and f / scale is 5 / 10, which adds 1.8e12. Anything below a
      // nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return fail(invalidDuration(orig));
    }
    total += v;
    if (total > kMaxMagnitude) return fail(invalidDuration(orig));
  }
  // Unsigned subtraction lets a total of 2^63 become the lowest int64_t; the positive side must
  // stop one short of it.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return fail(invalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating after the cast avoids signed overflow for the lowest count.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;  // built right to left
  // Below a second, prec is the number of decimal digits in the chosen unit: 850500000 takes 6 and
  // prints as 850.5ms.
  if (u < 1000'000'000) {
    rev += 's';
    int prec;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000'000) {
      prec = 3;
      rev += "\xb5\xc2";  // µ, reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = prependFraction(rev, u, prec);
    prependInt(rev, u);
  } else {
    rev += 's';
    u = prependFraction(rev, u, 9);
    // Each step prints a remainder and carries the quotient on: 5400 s leaves 0 s and 90 min, then
    // 30 min and 1 h, giving 1h30m0s.
    prependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      prependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        prependInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace kelvane
