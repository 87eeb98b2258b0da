#include "base/tabwriter.h"

#include <vector>

#include "base/unicode.h"

namespace kelvane {

namespace {

constexpr size_t kPadding = 2;

struct Cell {
  std::string_view text;
  size_t width;
};

using Line = std::vector<Cell>;

class Aligner {
 public:
  explicit Aligner(std::vector<Line> lines, size_t trailing)
      : lines_(std::move(lines)), trailing_(trailing) {}

  std::string run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Lays out lines [line0, line1) whose columns left of widths_.size() are already sized: finds
  // each block of lines with a cell in the next column, sizes it, and recurses into the block.
  void format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t i = line0; i < line1; i++) {
      if (column + 1 >= lines_[i].size()) continue;
      write(line0, i);
      line0 = i;
      size_t width = 0;
      for (; i < line1 && column + 1 < lines_[i].size(); i++) {
        width = std::max(width, lines_[i][column].width + kPadding);
      }
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      line0 = i;
      i--;  // the loop's increment would skip the line that ended the block
    }
    write(line0, line1);
  }

  void write(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; i++) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); j++) {
        out_.append(line[j].text);
        if (j < widths_.size()) out_.append(widths_[j] - line[j].width, ' ');
      }
      // Every line but a final unterminated one had a line feed.
      if (i + 1 < lines_.size() || trailing_ == 0) out_ += '\n';
    }
  }

  std::vector<Line> lines_;
  size_t trailing_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string alignTabs(std::string_view text) {
  std::vector<Line> lines;
  // Text after the last line feed forms a final line without one.
  size_t trailing = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    Line cells;
    size_t start = 0;
    while (true) {
      size_t tab = line.find('\t', start);
      std::string_view cell =
          line.substr(start, tab == std::string_view::npos ? line.size() - start : tab - start);
      cells.push_back({cell, runeCount(cell)});
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    lines.push_back(std::move(cells));
    if (nl == std::string_view::npos) {
      trailing = line.size();
      break;
    }
    text.remove_prefix(nl + 1);
  }
  return Aligner(std::move(lines), trailing).run();
}

}  // namespace kelvane
