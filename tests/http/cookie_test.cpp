/*
 * Checks that formatSetCookie writes a Set-Cookie value in a fixed attribute order and returns a
 * failure, not a repaired string, for input it cannot write.
 */
#include "http/cookie.h"

#include <gtest/gtest.h>

namespace kelvane::http {
namespace {

TEST(FormatSetCookie, WritesTheAttributesGiven) {
  struct Case {
    SetCookie c;
    std::string_view want;
  };
  // Attributes left unset are not written, but a maxAge of 0 is, which tells the browser to drop
  // the cookie; an empty value still leaves the equals sign, as in "gone=".
  const Case cases[] = {
      {{.name = "a", .value = "1"}, "a=1"},
      {{.name = "kelvane_session",
        .value = "7:1700000000.sig-_",
        .path = "/",
        .maxAge = 2419200,
        .httpOnly = true,
        .sameSite = SameSite::lax},
       "kelvane_session=7:1700000000.sig-_; Path=/; Max-Age=2419200; HttpOnly; SameSite=Lax"},
      {{.name = "gone",
        .path = "/",
        .maxAge = 0,
        .httpOnly = true,
        .secure = true,
        .sameSite = SameSite::lax},
       "gone=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"},
      {{.name = "s", .value = "%2Fa%3Fb", .sameSite = SameSite::strict},
       "s=%2Fa%3Fb; SameSite=Strict"},
  };
  for (const auto& c : cases) {
    auto got = formatSetCookie(c.c);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

// A semicolon would begin a new attribute, in the path as much as in the value, and a line break
// would begin a new header.
TEST(FormatSetCookie, RefusesWhatWouldBreakTheHeader) {
  const SetCookie cases[] = {
      {.name = ""},
      {.name = "a b", .value = "1"},
      {.name = "a;b", .value = "1"},
      {.name = "a", .value = "x; Domain=evil"},
      {.name = "a", .value = "x\r\nSet-Cookie: b=2"},
      {.name = "a", .value = "two words"},
      {.name = "a", .value = "1", .path = "/;Secure"},
  };
  for (const auto& c : cases) EXPECT_FALSE(formatSetCookie(c)) << c.name << "=" << c.value;
}

}  // namespace
}  // namespace kelvane::http
