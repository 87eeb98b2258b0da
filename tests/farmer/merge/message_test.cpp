// The trailer rules of the squash commit's message.
#include "farmer/merge/message.h"

#include <gtest/gtest.h>

namespace kelvane::farmer::merge {
namespace {

// The table pins the shape of a trailer: a key of ASCII letters and hyphens, then a colon and a
// space, then at least one more character. "Key: " fails because nothing follows the space, while
// "Key2" fails on its digit.
TEST(MergeMessage, IsTrailer) {
  struct Case {
    std::string_view line;
    bool want;
  };
  const Case cases[] = {
      {"Co-Authored-By: Bo <bo@example.com>", true},
      {"Reviewed-by: x", true},
      {"Key:  ", true},  // a value of blanks is still a value
      {"Key: ", false},
      {"Key:value", false},
      {": value", false},
      {"Two words: value", false},
      {"Key2: value", false},
      {"Ünïcode: value", false},
      {"Fixes: #12: more: colons", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTrailer(c.line), c.want) << c.line;
}

TEST(MergeMessage, AppendTrailers) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> trailers;
    std::string want;
  };
  // Both trailers must come out in this order, one per line with no newline after the last.
  const std::vector<std::string> two = {"Co-Authored-By: A <a@x>", "Reviewed-by: B <b@x>"};
  // The last line left after trailing newlines are dropped picks the separator: "Body text." gets
  // a blank line before the trailers, "Signed-off-by: C <c@x>" a single newline. With no trailers
  // the message comes back untouched, its trailing newlines included.
  const Case cases[] = {
      {"none: unchanged", "Title\n\n", {}, "Title\n\n"},
      {"after a title, a blank line", "Title", two,
       "Title\n\nCo-Authored-By: A <a@x>\nReviewed-by: B <b@x>"},
      {"trailing newlines go first",
       "Title\n\nBody text.\n\n\n",
       {"Reviewed-by: B <b@x>"},
       "Title\n\nBody text.\n\nReviewed-by: B <b@x>"},
      {"a trailer block is extended", "Title\n\nBody.\n\nSigned-off-by: C <c@x>\n", two,
       "Title\n\nBody.\n\nSigned-off-by: C <c@x>\nCo-Authored-By: A <a@x>\nReviewed-by: B <b@x>"},
      {"a title that reads as a trailer",
       "fix: the login",
       {"Reviewed-by: B <b@x>"},
       "fix: the login\nReviewed-by: B <b@x>"},
  };
  for (const auto& c : cases) EXPECT_EQ(appendTrailers(c.message, c.trailers), c.want) << c.name;
}

}  // namespace
}  // namespace kelvane::farmer::merge
