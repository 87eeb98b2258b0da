// Column alignment of tab-separated text.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// Aligns the cells of text, which are separated by '\t' within '\n'-terminated lines. Each cell
// but the last of its line belongs to a column; a column spans the run of consecutive lines
// that have a cell in it, and is as wide as its widest cell plus two spaces. Widths count
// characters, not bytes. The last cell of a line is written unpadded.
//   alignTabs("ID\tTITLE\nWEB-1\tFix it\n") == "ID     TITLE\nWEB-1  Fix it\n"
std::string alignTabs(std::string_view text);

}  // namespace kelvane
