/*
 * Pins the text form of nanosecond durations in both directions: what parseDuration accepts, the
 * exact messages of its refusals, what formatDuration prints, and a round trip through both. The
 * whole signed 64-bit range is valid, so the tables sit on both of its ends and parsing is also
 * tried one step beyond.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The negative end of the range reaches one further than the positive one, so kMin has no positive
// counterpart in int64_t.
constexpr nanoseconds kMax{std::numeric_limits<int64_t>::max()};
constexpr nanoseconds kMin{std::numeric_limits<int64_t>::min()};

TEST(ParseDuration, Accepts) {
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // Units may come in any order and add up, and a leading sign covers the whole sum: "-2m3.4s" is
  // -(120s + 3.4s) = -123.4s. A zero needs no unit. The long run of threes falls a tiny fraction
  // of a nanosecond short of 20min, so cutting the product down to whole nanoseconds would give
  // one too few.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"90s", 90s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"10us", 10us},
      {"10\xc2\xb5s", 10us},  // micro sign
      {"10\xce\xbcs", 10us},  // Greek mu
      {"5ns", 5ns},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"-9223372036854775808ns", kMin},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const Case& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, Refuses) {
  struct Case {
    std::string_view in, err;
  };
  // A missing or unknown unit has its own message, while overflow shares the plain invalid one.
  // 3000000h lies past the limit of about 2562047h, and 9223372036854775.808us is one nanosecond
  // too many. The byte 0xff comes back as a readable escape in the quoted input.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5 h", R"(time: unknown unit " h" in duration "1.5 h")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"\xff"
       "1s",
       R"(time: invalid duration "\xff1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const Case& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(FormatDuration, Table) {
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  // Below one second a single unit with decimals is used. From one second on, the larger units are
  // split off and the smaller ones stay even at zero, so 1h prints as 1h0m0s and 123100ms as 2m
  // plus 3.1s.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {2200us, "2.2ms"},
      {850500us, "850.5ms"},
      {1234567891ns, "1.234567891s"},
      {3300ms, "3.3s"},
      {123100ms, "2m3.1s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {8min + 1ns, "8m0.000000001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

TEST(FormatDuration, ParsesBack) {
  // kMin puts the sign handling to the test, because its magnitude does not fit in int64_t.
  for (nanoseconds d : std::initializer_list<nanoseconds>{1ns, 1500ns, 12345678ns, 61s, 3601s + 1ns,
                                                          100h, kMax, kMin, -7ms}) {
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back) << formatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace kelvane
