#include "base/json_text.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(JsonString, EscapesForOneDataLine) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\nb\r\tc", "\"a\\nb\\r\\tc\""},
      {"<b>&\"\\", "\"\\u003cb\\u003e\\u0026\\\"\\\\\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad \xff\xc3 end", "\"bad \\ufffd\\ufffd end\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.in;
}

TEST(HtmlSafeJSON, EscapesMarkupOnly) {
  EXPECT_EQ(htmlSafeJSON(R"({"a":"<b>&amp;","n":[1,2]})"),
            R"({"a":"\u003cb\u003e\u0026amp;","n":[1,2]})");
  EXPECT_EQ(htmlSafeJSON(""), "");
}

}  // namespace
}  // namespace kelvane
