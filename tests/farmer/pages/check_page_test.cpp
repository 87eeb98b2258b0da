/*
 * Checks that tabTitle starts with the change's ID, or the commit's first eight digits without
 * one, and leaves out the root directory.
 */
#include "farmer/pages/check_page.h"

#include <gtest/gtest.h>

namespace kelvane::farmer::pages {
namespace {

TEST(CheckPage, TabTitle) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(tabTitle("WEB-1F", sha, "/", "test"), "WEB-1F test");
  EXPECT_EQ(tabTitle("", sha, "/", "test"), "01234567 test");
  EXPECT_EQ(tabTitle("WEB-1F", sha, "/web", "lint"), "WEB-1F /web lint");
}

}  // namespace
}  // namespace kelvane::farmer::pages
