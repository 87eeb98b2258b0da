// What the API reads from a query: the limit, commit ids and positive ids.
#include "farmer/api/values.h"

#include <gtest/gtest.h>

namespace kelvane::farmer::api {
namespace {

// An empty text gives the default of 100, and a number above the maximum is lowered rather than
// refused, so "501" and "9999" both give 500. The whole text must be a plain number: "10x", " 5"
// and "+5" fail, and so does the twenty-digit one, which does not fit in 64 bits.
TEST(ApiValues, Limit) {
  struct {
    std::string text;
    int64_t want;  // 0: "bad limit"
  } cases[] = {
      {"", 100},
      {"1", 1},
      {"500", 500},
      {"501", 500},
      {"9999", 500},
      {"0", 0},
      {"-1", 0},
      {"x", 0},
      {"10x", 0},
      {" 5", 0},
      {"1.5", 0},
      {"+5", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    auto got = apiLimit(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), "bad limit");
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// Exactly 40 hex digits in either case pass; 39 digits and a space have the right length but still
// fail.
TEST(ApiValues, FullSHA) {
  EXPECT_TRUE(isFullSHA("0123456789abcdef0123456789ABCDEF01234567"));
  for (std::string bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(40, 'g'),
                          std::string(39, 'a') + " ", std::string()}) {
    EXPECT_FALSE(isFullSHA(bad)) << bad;
  }
}

// Leading zeros are accepted, but a path remainder as in "1/output" is not cut off.
TEST(ApiValues, PositiveID) {
  EXPECT_EQ(positiveID("7"), 7);
  EXPECT_EQ(positiveID("007"), 7);
  for (const char* bad : {"", "0", "-1", "+1", "1/output", "x", "99999999999999999999"}) {
    EXPECT_FALSE(positiveID(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelvane::farmer::api
