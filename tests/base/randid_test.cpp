/*
 * Checks that randomHex counts bytes, not characters: 16 bytes give 32 digits, and zero bytes an
 * empty string.
 */
#include "base/randid.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(RandomHex, LowerHexOfTheAskedLength) {
  auto a = randomHex(16);
  auto b = randomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*randomHex(0), "");
}

}  // namespace
}  // namespace kelvane
