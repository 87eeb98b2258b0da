// What the client lets through to a developer's terminal of what the farmer sent. A commit
// subject, a name, a comment or a check's output is anyone's text: printed raw, its escape
// sequences would move the cursor, rewrite the screen, set the window title or the clipboard.
// Every command prints farmer values through these.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane::client {

// How much of the text's own layout and looks survive.
enum class Shown {
  line,    // a one-line value (an ID, a title, a name): every control character goes
  text,    // a value of lines (a description, a comment, a message): tab and newline stay
  colour,  // a check's output bound for a terminal: as text, and its colours (SGR) stay
};

// The value without control characters: C0 (below 0x20) except tab and newline where the kind
// keeps them, DEL, and C1 (U+0080 to U+009F as characters). An escape sequence goes whole,
// except the colour sequences (SGR: ESC [, digits, ';' and ':', m) of Shown::colour. Bytes that are
// not UTF-8 become U+FFFD.
std::string shown(std::string_view value, Shown kind = Shown::line);

// shown() for text that arrives in pieces: a character or an escape sequence cut between two
// pieces is judged whole, once its rest has come.
class ShownStream {
 public:
  explicit ShownStream(Shown kind) : kind_(kind) {}

  // The cleaned text of what can be judged so far.
  std::string feed(std::string_view piece);
  // What was held back at the end: a cut character becomes U+FFFD, an unfinished escape
  // sequence goes.
  std::string finish();

 private:
  Shown kind_;
  std::string held_;  // the start of a character or sequence cut at the end of a piece
};

// A JSON text for --json with DEL and the C1 characters (which JSON lets stand unescaped inside
// strings) written as \u escapes: the same JSON value, and nothing a terminal acts on. json
// must be valid JSON (other control characters cannot occur in it unescaped); it ends with
// exactly one newline.
std::string shownJSON(std::string_view json);

// Whether a check's output keeps its colours, from --color: "always", "never", or "auto" (and
// empty): only on a terminal and with NO_COLOR unset or empty. Another value is the error
// "--color must be always, never or auto".
Result<bool> keepColour(std::string_view flag, bool toTerminal, const char* noColor);

}  // namespace kelvane::client
