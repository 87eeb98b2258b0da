/*
 * Checks the conversion between TimePoint and RFC 3339 text in both directions. The at() helper
 * builds expected instants from calendar fields through std::chrono, independently of the code
 * under test. The last test joins the two halves: what formatTime writes, parseTime must read back
 * to the nanosecond.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Adds the parts to midnight UTC of the given day without checking ranges, so 25h would land at
// 01:00 on the next day.
TimePoint at(int y, unsigned m, unsigned d, hours h = 0h, minutes mi = 0min, seconds s = 0s,
             nanoseconds ns = 0ns) {
  return sys_days{year{y} / m / d} + h + mi + s + ns;
}

// The row 500ms before the epoch needs its day rounded down. Rounding towards zero would leave
// 1970-01-01 with a negative time of day.
TEST(FormatTime, TrimsTheFraction) {
  struct Case {
    TimePoint in;
    std::string_view want;
  };
  const Case cases[] = {
      {TimePoint{}, "1970-01-01T00:00:00Z"},
      {at(2026, 7, 29, 18h, 30min, 0s, 123ms), "2026-07-29T18:30:00.123Z"},
      {at(2026, 7, 29, 18h, 30min, 0s, 100ms), "2026-07-29T18:30:00.1Z"},
      {at(2026, 7, 29, 18h, 30min, 0s), "2026-07-29T18:30:00Z"},
      {at(2026, 7, 29, 18h, 30min, 5s, 1ns), "2026-07-29T18:30:05.000000001Z"},
      {at(2024, 2, 29, 23h, 59min, 59s, 999999999ns), "2024-02-29T23:59:59.999999999Z"},
      // Before 1970 the day and the time of day still come out right.
      {TimePoint{} - 500ms, "1969-12-31T23:59:59.5Z"},
      {at(1900, 1, 1), "1900-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTime(c.in), c.want);
}

TEST(ParseTime, AnyOffsetAndFraction) {
  // All five spellings name this instant: 20:30 at +02:00 and 13:00 at -05:30 are both 18:30 UTC.
  const TimePoint want = at(2026, 7, 29, 18h, 30min, 0s, 123ms);
  for (std::string_view in : {"2026-07-29T18:30:00.123Z", "2026-07-29T18:30:00.123000000Z",
                              "2026-07-29T20:30:00.123+02:00", "2026-07-29T13:00:00.123-05:30",
                              "2026-07-29t18:30:00.123z"}) {
    auto got = parseTime(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
  // Taking off the offset crosses a day, a month and a year at once.
  auto midnight = parseTime("2026-01-01T00:30:00+01:00");
  ASSERT_TRUE(midnight);
  EXPECT_EQ(formatTime(*midnight), "2025-12-31T23:30:00Z");
}

// Well-formed text is not enough: February 30, hour 24, second 60 and an offset of 24 hours are
// refused, not carried over.
TEST(ParseTime, Refuses) {
  for (std::string_view in : {
           "",
           "2026-07-29",
           "2026-07-29T18:30:00",              // no zone
           "2026-07-29 18:30:00Z",             // space for T
           "2026-07-29T18:30Z",                // no seconds
           "2026-07-29T18:30:00.Z",            // empty fraction
           "2026-07-29T18:30:00.1234567891Z",  // 10 digits
           "2026-02-30T00:00:00Z",
           "2026-13-01T00:00:00Z",
           "2026-07-29T24:00:00Z",
           "2026-07-29T18:60:00Z",
           "2026-07-29T18:30:60Z",
           "2026-07-29T18:30:00+24:00",
           "2026-07-29T18:30:00+0200",
           "2026-07-29T18:30:00Zjunk",
           "0001-01-01T00:00:00Z",  // outside what a TimePoint holds
           "9999-12-31T23:59:59Z",
       }) {
    auto got = parseTime(in);
    EXPECT_FALSE(got) << in;
    // EXPECT_FALSE lets the loop go on, so the error is read only if there is one.
    if (!got) {
      EXPECT_TRUE(got.error().message().starts_with("parsing time \"")) << in;
    }
  }
}

// The row from 1700 has a negative count since the epoch together with a single nanosecond.
TEST(ParseTime, RoundTrips) {
  for (TimePoint t : {TimePoint{}, at(2026, 7, 29, 18h, 30min, 0s, 123456789ns),
                      at(2200, 12, 31, 23h, 59min, 59s), at(1700, 3, 1, 0h, 0min, 0s, 1ns)}) {
    auto back = parseTime(formatTime(t));
    ASSERT_TRUE(back) << formatTime(t);
    EXPECT_EQ(*back, t);
  }
}

}  // namespace
}  // namespace kelvane
