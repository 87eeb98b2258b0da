/*
 * Compares path cleaning, query parsing and query encoding with exact expected text, including how
 * repeated keys and malformed escapes come out.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace kelvane::http {
namespace {

TEST(CleanPath, Table) {
  // A final slash survives, so /a/b/../ gives /a/, but a final dot leaves none behind.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},          {"/", "/"},          {"/a/b", "/a/b"},  {"/a/b/", "/a/b/"},
      {"//a//b", "/a/b"}, {"/a/./b", "/a/b"},  {"/a/../b", "/b"}, {"/../../x", "/x"},
      {"/a/..", "/"},     {"/a/b/../", "/a/"}, {"/a/.", "/a"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(ParseQuery, DecodesAndKeepsOrder) {
  std::string err;
  // The pairs after the failed %zz must still parse, while err keeps its message.
  Values v = parseQuery("a=1&b=x+y&a=%2F%zz&c&=e&&d=%C3%A9", &err);
  EXPECT_EQ(v.all("a"), std::vector<std::string>{"1"});  // the bad pair is skipped
  EXPECT_EQ(v.get("b"), "x y");
  EXPECT_TRUE(v.has("c"));
  EXPECT_EQ(v.get(""), "e");
  EXPECT_EQ(v.get("d"), "é");
  EXPECT_EQ(err, "invalid URL escape \"%zz\"");
}

TEST(Values, EncodesInOrder) {
  Values v;
  v.add("k", "a&b");
  v.add("k", "c d");
  EXPECT_EQ(v.encode(), "k=a%26b&k=c+d");
}

}  // namespace
}  // namespace kelvane::http
