#include "base/json_text.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(HtmlSafeJSON, EscapesMarkupOnly) {
  EXPECT_EQ(htmlSafeJSON(R"({"a":"<b>&amp;","n":[1,2]})"),
            R"({"a":"\u003cb\u003e\u0026amp;","n":[1,2]})");
  EXPECT_EQ(htmlSafeJSON(""), "");
}

}  // namespace
}  // namespace kelvane
