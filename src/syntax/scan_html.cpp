/*
 * Tokenises HTML with three modes held in st: text, the inside of a tag, and a comment. A "<"
 * followed by a name switches to tag mode, and ">" or "/>" switches back. Because the mode
 * outlives the call, a tag whose attributes are spread over several lines is still read as a tag
 * on each of them.
 */
#include "syntax/highlight.h"
#include "syntax/scan_util.h"

namespace kelvane::syntax {

using namespace detail;

namespace {

bool isHTMLNameChar(unsigned char c) {
  // Wider than plain attribute names, so that "@click.prevent" and ":class" come out as one token;
  // bytes from 128 up keep UTF-8 sequences whole.
  return isLetter(c) || isDigit(c) || c == '-' || c == '.' || c == ':' || c == '@' || c == '_' ||
         c >= 128;
}

size_t htmlNameEnd(std::string_view s, size_t i) {
  while (i < s.size() && isHTMLNameChar(static_cast<unsigned char>(s[i]))) i++;
  return i;
}

}  // namespace

void scanHTML(State& st, std::string_view s, Tokens& out) {
  size_t i = 0;
  while (i < s.size()) {
    if (st.kind == State::BlockComment) {
      auto [n, found] = out.drain(Cls::C, s.substr(i), "-->");
      i += n;
      if (!found) return;
      st.kind = State::Normal;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (st.kind == State::InTag) {
      if (c == '>') {
        out.add(Cls::Plain, s.substr(i, 1));
        i++;
        st.kind = State::Normal;
        continue;
      }
      if (c == '/' && at(s, i + 1) == '>') {
        out.add(Cls::Plain, s.substr(i, 2));
        i += 2;
        st.kind = State::Normal;
        continue;
      }
      if (c == '"' || c == '\'') {
        // HTML has no backslash escapes, so the next quote of the same kind ends the value.
        // Without one the rest of the line is taken and the state stays InTag.
        size_t close = s.find(static_cast<char>(c), i + 1);
        size_t e = close == std::string_view::npos ? s.size() : close + 1;
        out.add(Cls::S, s.substr(i, e - i));
        i = e;
        continue;
      }
      // Unquoted values end up here too: "type=text" gives a name, a plain "=" and another name.
      if (isHTMLNameChar(c)) {
        size_t e = htmlNameEnd(s, i);
        out.add(Cls::N, s.substr(i, e - i));
        i = e;
        continue;
      }
      out.add(Cls::Plain, s.substr(i, 1));
      i++;
      continue;
    }
    if (c == '<' && s.substr(i, 4) == "<!--") {
      out.add(Cls::C, s.substr(i, 4));
      i += 4;
      st.kind = State::BlockComment;
      continue;
    }
    if (c == '<') {
      size_t j = i + 1;
      if (at(s, j) == '/' || at(s, j) == '!') j++;
      // In "a < b" a blank follows the "<", so it stays text. "</div>" gives a plain "</" and the
      // keyword "div".
      if (isHTMLNameChar(at(s, j)) && at(s, j) != '-') {
        out.add(Cls::Plain, s.substr(i, j - i));
        size_t e = htmlNameEnd(s, j);
        out.add(Cls::K, s.substr(j, e - j));
        i = e;
        st.kind = State::InTag;
        continue;
      }
    }
    out.add(Cls::Plain, s.substr(i, 1));
    i++;
  }
}

}  // namespace kelvane::syntax
