/*
 * Classes a Markdown line first by how it begins, then by the spans inside it. Fences, quotes and
 * headings take the whole line and return; list markers are cut off and the remaining text is
 * searched for code spans and brackets. Only the fence state lives beyond a line.
 */
#include "syntax/highlight.h"
#include "syntax/scan_util.h"

namespace kelvane::syntax {

using namespace detail;

void scanMarkdown(State& st, std::string_view s, Tokens& out) {
  size_t i = 0;
  while (i < s.size() && isBlank(static_cast<unsigned char>(s[i]))) i++;
  std::string_view rest = s.substr(i);
  // Tested before the Fenced state, or the closing fence would pass as content and the block would
  // never end.
  if (rest.starts_with("```") || rest.starts_with("~~~")) {
    out.add(Cls::Plain, s.substr(0, i));
    out.add(Cls::C, rest);
    st.kind = st.kind == State::Fenced ? State::Normal : State::Fenced;
    return;
  }
  // Comes before the quote and heading tests, so "# note" inside a fenced script stays plain.
  if (st.kind == State::Fenced) {
    out.add(Cls::Plain, s);
    return;
  }
  if (rest.starts_with(">")) {
    out.add(Cls::Plain, s.substr(0, i));
    out.add(Cls::C, rest);
    return;
  }
  if (rest.starts_with("#")) {
    out.add(Cls::Plain, s.substr(0, i));
    out.add(Cls::K, rest);
    return;
  }
  out.add(Cls::Plain, s.substr(0, i));
  // The blank is required, so "*bold*" and "-5" are no list items.
  if (rest.size() >= 2 && (rest[0] == '*' || rest[0] == '+' || rest[0] == '-') && rest[1] == ' ') {
    out.add(Cls::K, s.substr(i, 1));
    i++;
  } else {
    size_t d = i;
    while (d < s.size() && isDigit(static_cast<unsigned char>(s[d]))) d++;
    // For "12. x" d stops at 2, the token is "12." and i becomes 3. "3.14" fails because no blank
    // follows the dot.
    if (d > i && (at(s, d) == '.' || at(s, d) == ')') && at(s, d + 1) == ' ') {
      out.add(Cls::K, s.substr(i, d + 1 - i));
      i = d + 1;
    }
  }
  while (i < s.size()) {
    char c = s[i];
    if (c == '`') {
      size_t close = s.find('`', i + 1);
      // A backquote or "[" without its partner on this line falls through to plain text.
      if (close != std::string_view::npos) {
        out.add(Cls::S, s.substr(i, close + 1 - i));
        i = close + 1;
        continue;
      }
    }
    if (c == '[') {
      size_t close = s.find(']', i + 1);
      if (close != std::string_view::npos) {
        out.add(Cls::N, s.substr(i, close + 1 - i));
        i = close + 1;
        continue;
      }
    }
    out.add(Cls::Plain, s.substr(i, 1));
    i++;
  }
}

}  // namespace kelvane::syntax
