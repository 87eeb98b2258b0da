/*
 * Tests the conversions between C++ values and PostgreSQL's text formats without a server.
 * arrayLiteral and Param produce what is sent, while parseArray, parseTimestamp and decodeBytea
 * read what comes back. The readers must refuse malformed text and not guess at it, and arrays are
 * also sent through both directions.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "db/params.h"
#include "db/rows.h"

namespace kelvane::db {
namespace {

using namespace std::chrono;
using Items = std::vector<std::optional<std::string>>;

TEST(ArrayLiteral, QuotesEveryElement) {
  struct Case {
    Items items;
    std::string want;
  };
  // A missing element is the bare word NULL, while the text NULL is quoted, and the quotes are all
  // that tells the two apart. Inside them, quotes and backslashes get a backslash in front.
  std::vector<Case> cases = {
      {{}, "{}"},
      {{"a"}, R"({"a"})"},
      {{"", std::nullopt, "NULL"}, R"({"",NULL,"NULL"})"},
      {{R"(say "hi")", R"(C:\dir)", "a,b", "{x}"}, R"({"say \"hi\"","C:\\dir","a,b","{x}"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(arrayLiteral(c.items), c.want);
}

TEST(ParseArray, ReadsWhatPostgresWrites) {
  struct Case {
    std::string text;
    Items want;
  };
  // An unquoted null counts as missing in either case. A bounds prefix such as [0:1]= is skipped,
  // so the items still start at index 0 of the vector. Blanks around unquoted items are dropped,
  // and numbers stay text.
  std::vector<Case> cases = {
      {"{}", {}},
      {"{a,b}", {"a", "b"}},
      {R"({"",NULL,"NULL",null})", {"", std::nullopt, "NULL", std::nullopt}},
      {R"({"a,b","{x}","say \"hi\"","C:\\dir"})", {"a,b", "{x}", R"(say "hi")", R"(C:\dir)"}},
      {"{1,-2,9223372036854775807}", {"1", "-2", "9223372036854775807"}},
      {"[0:1]={x,y}", {"x", "y"}},
      {"{ a , b }", {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto got = parseArray(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseArray, RefusesMalformedText) {
  // The nested array is well formed for PostgreSQL but is refused too, because a flat list of
  // items cannot hold it.
  for (std::string_view bad : {"", "a,b", "{a", "{\"a}", "{a,}", "{a}x", "{{1,2},{3,4}}"}) {
    EXPECT_FALSE(parseArray(bad)) << bad;
  }
}

TEST(ParseArray, RoundTripsArrayLiteral) {
  // Without quotes many of these would be misread: " lead" would lose its blank, NULL would turn
  // into a missing element, and } would end the array early.
  Items items = {"", " lead", "trail ", "\\", "\"", "}", ",", "NULL", std::nullopt, "ü✓"};
  auto got = parseArray(arrayLiteral(items));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, items);
}

TEST(ParseTimestamp, ReadsIsoForms) {
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
  };
  struct Case {
    std::string text;
    TimePoint want;
  };
  // The offset is subtracted to reach UTC, so 03:04:05-05:30 becomes 08:34:05. A fraction is
  // scaled by its digits: .5 means 500000 microseconds. A 64-bit count of nanoseconds ends in the
  // year 2262, so the year 9999 is clamped to the maximum and reads the same as infinity.
  std::vector<Case> cases = {
      {"2024-01-02 03:04:05+00", at(2024, 1, 2, 3, 4, 5, 0)},
      {"2024-01-02 03:04:05.123456+00", at(2024, 1, 2, 3, 4, 5, 123456)},
      {"2024-01-02 03:04:05.5+00", at(2024, 1, 2, 3, 4, 5, 500000)},
      {"2024-01-02 03:04:05+02", at(2024, 1, 2, 1, 4, 5, 0)},
      {"2024-01-02 03:04:05-05:30", at(2024, 1, 2, 8, 34, 5, 0)},
      {"1969-12-31 23:59:59.999999+00", at(1969, 12, 31, 23, 59, 59, 999999)},
      {"2024-02-29", at(2024, 2, 29, 0, 0, 0, 0)},
      {"2024-01-02T03:04:05Z", at(2024, 1, 2, 3, 4, 5, 0)},
      {"infinity", TimePoint::max()},
      {"-infinity", TimePoint::min()},
      {"9999-12-31 00:00:00+00", TimePoint::max()},
  };
  for (const auto& c : cases) {
    auto got = parseTimestamp(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The day is checked against the calendar, so 29 February fails in 2023 though it passed above
  // for 2024. Seconds are required once a time is given, and a zone must be an offset or Z, not a
  // name.
  for (std::string_view bad : {"", "2024-13-01", "2023-02-29", "2024-01-02 03:04", "yesterday",
                               "2024-01-02 03:04:05 UTC"}) {
    EXPECT_FALSE(parseTimestamp(bad)) << bad;
  }
}

TEST(DecodeBytea, ReadsHexForm) {
  auto got = decodeBytea("\\x00ff41");
  ASSERT_TRUE(got);
  // The literal is cut after \xff because A is a hex digit and would join the escape. The length 3
  // keeps the leading NUL.
  EXPECT_EQ(*got, std::string("\0\xff"
                              "A",
                              3));
  EXPECT_EQ(decodeBytea("\\x").value(), "");
  EXPECT_FALSE(decodeBytea("\\x0"));
  EXPECT_FALSE(decodeBytea("\\xzz"));
  // This is the older escape form of a zero byte; only the hex form after \x is read.
  EXPECT_FALSE(decodeBytea("\\000"));
}

TEST(Param, TimeIsSentAsUtcWithMicroseconds) {
  TimePoint t =
      sys_days(year{2024} / 3 / 4) + hours(5) + minutes(6) + seconds(7) + nanoseconds(890123999);
  Param p(t);
  // Digits past the microsecond are cut off, not rounded: .890123999 is sent as .890123, not
  // .890124.
  EXPECT_EQ(p.value(), "2024-03-04 05:06:07.890123+00");
  EXPECT_EQ(Param(TimePoint(sys_days(year{1969} / 12 / 31))).value(),
            "1969-12-31 00:00:00.000000+00");
}

}  // namespace
}  // namespace kelvane::db
