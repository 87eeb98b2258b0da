// What scanners produce: a line's tokens, adjacent pieces of one class merged, written as
// HTML spans or collected; and the state a scanner carries from line to line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::syntax {

// Token classes; Plain has no span.
enum class Cls : unsigned char { Plain, K, N, S, M, C };

// "k", "n", "s", "m", "c", or "" for Plain.
std::string_view className(Cls c);

// Where a scanner stands between lines.
struct State {
  enum Kind : int {
    Normal = 0,
    MultiString = 1,  // Go raw string, JavaScript template literal, Lua long string
    BlockComment = 2,
    SingleQuoted = 3,  // shell, SQL
    DoubleQuoted = 4,  // shell
    Fenced = 5,        // Markdown
    InTag = 6,         // HTML
    Heredoc = 7,       // Ruby: terminator in tag, a queued second terminator in next
  };
  int kind = Normal;
  std::string tag;
  std::string next;
  bool operator==(const State&) const = default;
};

struct Token {
  Cls cls;
  std::string text;
  bool operator==(const Token&) const = default;
};

// One line's tokens. Empty pieces are ignored and a piece of the same class as the one before
// joins it. Written as HTML (a classed piece as <span class=k>...</span>), collected as a list,
// or dropped (a side advanced without output).
class Tokens {
 public:
  static Tokens writer(std::string& out) { return Tokens(&out, nullptr); }
  static Tokens collector(std::vector<Token>& list) { return Tokens(nullptr, &list); }
  static Tokens dropper() { return Tokens(nullptr, nullptr); }

  void add(Cls cls, std::string_view text);
  // Adds text up to and including the first term as cls and returns its length and true; with
  // no term in text, adds all of it and returns its length and false.
  std::pair<size_t, bool> drain(Cls cls, std::string_view text, std::string_view term);
  // Ends the line: the pending piece is written or collected.
  void flush();

 private:
  Tokens(std::string* out, std::vector<Token>* list) : out_(out), list_(list) {}
  std::string* out_;
  std::vector<Token>* list_;
  bool open_ = false;  // a piece is pending
  Cls cls_ = Cls::Plain;
};

using Scanner = void (*)(State& st, std::string_view line, Tokens& out);

// Writes the tokens the scanner makes of line (or, with no scanner, the escaped line).
void writeContent(Scanner scan, State& st, std::string_view line, Tokens& out);

}  // namespace kelvane::syntax
