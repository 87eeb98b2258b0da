#include "farmer/push/ref_updates.h"

#include <gtest/gtest.h>

namespace kelvane::farmer::push {
namespace {

const std::string A(40, 'a'), B(40, 'b'), Z(kZeroSHA);

TEST(RefUpdates, Parse) {
  struct {
    std::string body;
    std::vector<RefUpdate> want;
  } cases[] = {
      {"", {}},
      {"\n\n  \n", {}},
      {A + " " + B + " refs/heads/x\n", {{A, B, "refs/heads/x"}}},
      // A last line without a line feed counts; blank lines between are skipped; hashes are
      // kept in git's lower case.
      {Z + " " + A + " refs/heads/new\n\n" + std::string(40, 'B') + " " + Z + " refs/tags/v1",
       {{Z, A, "refs/heads/new"}, {B, Z, "refs/tags/v1"}}},
      {"  " + A + "\t" + B + "  refs/heads/spaced  \r\n", {{A, B, "refs/heads/spaced"}}},
  };
  for (const auto& c : cases) {
    auto got = parseRefUpdates(c.body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  EXPECT_TRUE((RefUpdate{A, Z, "refs/heads/x"}.deletion()));
  EXPECT_FALSE((RefUpdate{Z, A, "refs/heads/x"}.deletion()));
}

TEST(RefUpdates, RefusesTheFirstBadLine) {
  struct {
    std::string body, err;
  } cases[] = {
      {A + " " + B + "\n", "bad ref update \"" + A + " " + B + "\""},
      {A + " " + B + " refs/heads/x extra\n",
       "bad ref update \"" + A + " " + B + " refs/heads/x extra\""},
      {"abc " + B + " refs/heads/x\n", "bad sha in ref update \"abc " + B + " refs/heads/x\""},
      {A + " " + std::string(39, 'b') + "g refs/heads/x",
       "bad sha in ref update \"" + A + " " + std::string(39, 'b') + "g refs/heads/x\""},
      {A + " " + B + " heads/x\n", "bad ref \"heads/x\""},
      // The text is quoted as a value: what looks like a format stays as it is.
      {A + " " + B + " %s{}\"\n", "bad ref \"%s{}\\\"\""},
      {A + " " + B + " refs/heads/ok\n" + A + " x refs/heads/y\n",
       "bad sha in ref update \"" + A + " x refs/heads/y\""},
  };
  for (const auto& c : cases) {
    auto got = parseRefUpdates(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

}  // namespace
}  // namespace kelvane::farmer::push
