#include "base/text.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace kelvane {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string_view("\x00\x04\x1f\x7f", 4), R"("\x00\x04\x1f\x7f")"},
      // Printable non-ASCII is kept as it is.
      {"h\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80\""},
      // C1 controls, non-ASCII spaces, format characters, private use, unassigned.
      {"\xc2\x80", R"("\u0080")"},
      {"!\xc2\xa0!\xe2\x80\x80!\xe3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\xc2\xad\xef\xbb\xbf", R"("\u00ad\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Invalid UTF-8: each bad byte on its own.
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xe2\x82z", R"("\xe2\x82z")"},
      // A real U+FFFD is printable.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
  EXPECT_EQ(asciiLower(""), "");
  EXPECT_EQ(asciiLower("Web-App_2 AZaz@[`{"), "web-app_2 azaz@[`{");
  // Bytes of non-ASCII letters are left alone, so UTF-8 stays intact.
  EXPECT_EQ(asciiLower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(trimSpace("\v\f"), "");
  EXPECT_EQ(trimSpace(""), "");
  // A stray continuation byte or a non-space multi-byte character is kept.
  EXPECT_EQ(trimSpace("x\xa0 "), "x\xa0");
  EXPECT_EQ(trimSpace(" \xc3\xa9"), "\xc3\xa9");
}

TEST(Unicode, DecodeAndCount) {
  EXPECT_EQ(decodeRune("\xe2\x98\xba!").rune, U'\u263a');
  EXPECT_EQ(decodeRune("\xe2\x98\xba!").size, 3u);
  EXPECT_EQ(decodeRune("\xe2\x98").size, 1u);
  EXPECT_EQ(decodeRune("\xe2\x98").rune, kRuneError);
  EXPECT_EQ(decodeRune("").size, 0u);
  EXPECT_EQ(runeCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(runeCount("\xff\xfe"), 2u);
  std::string s;
  for (char32_t r : {U'a', U'\u00e9', U'\u263a', U'\U0001F600'}) appendRune(s, r);
  EXPECT_EQ(s, "a\xc3\xa9\xe2\x98\xba\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace kelvane
