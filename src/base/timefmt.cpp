/*
 * Converts between nanosecond counts since 1970 and RFC 3339 text. Writing splits the count into a
 * day and a time of day in UTC. Reading moves one position through the text from left to right and
 * checks the calendar and clock ranges only after the whole syntax has matched. The zone offset is
 * then subtracted to reach UTC.
 */
#include "base/timefmt.h"

#include <fmt/core.h>

#include <cstdint>
#include <limits>

#include "base/text.h"

namespace kelvane {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Floor division, so that times before 1970 split into a day and a non-negative time of day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string formatTime(TimePoint t) {
  constexpr int64_t kDayNanos = int64_t{86400} * 1000'000'000;
  const int64_t n = t.time_since_epoch().count();
  // Rounding down keeps rest non-negative and below one day: n = -1 gives day -1 and prints as
  // 1969-12-31T23:59:59.999999999Z.
  const int64_t day = floorDiv(n, kDayNanos);
  int64_t rest = n - day * kDayNanos;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{days{day}}};
  const int64_t frac = rest % 1000'000'000;
  int64_t secs = rest / 1000'000'000;
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60);
  if (frac != 0) {
    // Nine places keep the leading zeros: 5000000 becomes "005000000", then "005" once the
    // trailing zeros go. Since frac is not zero, a digit remains.
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

Result<TimePoint> parseTime(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return fail("parsing time " + quote(s) + ": " + std::string(why));
  };
  size_t pos = 0;
  // Reads exactly n digits.
  auto digits = [&](size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = 0; i < n; i++) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto expect = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    pos++;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day)) {
    return bad("want YYYY-MM-DD");
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return bad("want T after the date");
  pos++;
  if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return bad("want hh:mm:ss");
  }
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad("want 1 to 9 digits of fraction");
    // Scales the fraction to nanoseconds by filling the missing places with zeros: ".25" has n = 2
    // and yields 250000000.
    for (size_t i = 0; i < 9; i++) frac = frac * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int offset = 0;  // seconds east of UTC
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    pos++;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return bad("want zone offset +hh:mm");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    // The sign covers hours and minutes together: -01:30 gives -5400, and subtracting that below
    // turns 12:00 into 13:30 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("want Z or a zone offset");
  }
  if (pos != s.size()) return bad("extra text after the time");
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Comes before the conversion to sys_days, which has no meaningful result for a month such as
  // 13. It also refuses 2023-02-29.
  if (!ymd.ok()) return bad("day out of range");
  // A leap second written as 60 is refused too.
  if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");
  // Checked in seconds first: the nanosecond count is what may overflow.
  const int64_t secs = int64_t{std::chrono::sys_days{ymd}.time_since_epoch().count()} * 86400 +
                       hour * 3600 + minute * 60 + second - offset;
  // The second taken off leaves room for frac: the limit is 9223372035, and that many seconds plus
  // 999999999 nanoseconds still fit in int64_t.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) return bad("out of range");
  return TimePoint(nanoseconds(secs * 1000'000'000 + frac));
}

}  // namespace kelvane
