/*
 * Pins the strict decimal form that parseInt takes: an optional sign, then digits, with nothing
 * before, between or after them. Text that is no number and a number too large for int64_t fail
 * with different endings, and both messages quote the input.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvane {
namespace {

TEST(ParseInt, Accepts) {
  struct Case {
    std::string_view in;
    int64_t want;
  };
  // Leading zeros and a plus sign are accepted, and the last two rows are the exact ends of
  // int64_t.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    auto got = parseInt(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseInt, Refuses) {
  struct Case {
    std::string_view in, err;
  };
  // The two range rows with 19 digits lie one past either end, and the longer one far beyond, so
  // overflow is caught at the last digit as well as earlier.
  const Case cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"1 ", R"(parsing "1 ": invalid syntax)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
      {"1_000", R"(parsing "1_000": invalid syntax)"},
      {"1.0", R"(parsing "1.0": invalid syntax)"},
      {"--1", R"(parsing "--1": invalid syntax)"},
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", R"(parsing "99999999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    auto got = parseInt(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

}  // namespace
}  // namespace kelvane
