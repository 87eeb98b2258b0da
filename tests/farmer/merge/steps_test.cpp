/*
 * Pins which merge step names checkStepName accepts, reading the valid ones from kSteps so a step
 * added there is covered without an edit here.
 */
#include <gtest/gtest.h>

#include "farmer/merge/merge.h"

namespace kelvane::farmer::merge {
namespace {

TEST(CheckStepName, KnowsEveryStepAndNothingElse) {
  EXPECT_TRUE(checkStepName(""));
  for (std::string_view step : kSteps) EXPECT_TRUE(checkStepName(step)) << step;
  struct Case {
    std::string_view step, want;
  };
  const Case cases[] = {
      {"push", "no merge step \"push\""},
      {"Move-Base", "no merge step \"Move-Base\""},
      {"move-base ", "no merge step \"move-base \""},
  };
  // Matching is exact: case and a trailing space both count.
  for (const auto& c : cases) {
    Status st = checkStepName(c.step);
    ASSERT_FALSE(st) << c.step;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kelvane::farmer::merge
