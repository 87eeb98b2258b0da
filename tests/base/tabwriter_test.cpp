/*
 * Runs one table of inputs through alignTabs and compares the whole padded text. A column is as
 * wide as its widest tab-ended cell plus two spaces, counted in characters, and it ends at the
 * first line without such a cell.
 */
#include "base/tabwriter.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(AlignTabs, Table) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"two columns", "ID\tTITLE\nWEB-1\tFix it\n", "ID     TITLE\nWEB-1  Fix it\n"},
      {"characters not bytes", "h\xc3\xa9llo\tx\nab\ty\n", "h\xc3\xa9llo  x\nab     y\n"},
      {"last cell unpadded", "a\tb\tc\naaa\tbbb\tccccc\n", "a    b    c\naaa  bbb  ccccc\n"},
      {"line without tabs ends the block", "a\tb\nno tabs here\nlonger cell\tc\n",
       "a  b\nno tabs here\nlonger cell  c\n"},
      // Column 1 spans only the lines that have a cell in it; column 0 spans all three.
      {"nested blocks", "ID\tTITLE\tSTATUS\nWEB-1\tFix\tmerged\nWEB-10\tx\n",
       "ID      TITLE  STATUS\nWEB-1   Fix    merged\nWEB-10  x\n"},
      {"block broken and resumed", "a\tb\tc\naa\tb\na\tbbb\tc\n", "a   b  c\naa  b\na   bbb  c\n"},
      {"trailing tab pads", "a\t\nbbb\t\n", "a    \nbbb  \n"},
      {"empty cells", "\tx\n\ty\n", "  x\n  y\n"},
      {"no final line feed", "a\tb\nccc\td", "a    b\nccc  d"},
      {"empty lines kept", "a\tb\n\nc\td\n", "a  b\n\nc  d\n"},
      {"empty", "", ""},
  };
  // In "two columns" the widest first cell is WEB-1 with 5 characters, so the column is 7 wide and
  // ID gets five spaces.
  for (const Case& c : cases) EXPECT_EQ(alignTabs(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace kelvane
