/*
 * Tokenises CSS a line at a time without parsing its nesting. Only an open block comment is kept
 * in st; whether the scan is inside a declaration is a local flag that starts false on each line.
 * That flag decides how dots, colons and words are read: as selector parts outside a declaration,
 * as values inside one.
 */
#include "syntax/highlight.h"
#include "syntax/scan_util.h"

namespace kelvane::syntax {

using namespace detail;

namespace {

bool isCSSNameStart(unsigned char c) { return isIdentStart(c) || c == '-'; }
bool isCSSNameChar(unsigned char c) { return isIdentChar(c) || c == '-'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

size_t cssNameEnd(std::string_view s, size_t i) {
  while (i < s.size() && isCSSNameChar(static_cast<unsigned char>(s[i]))) i++;
  return i;
}

}  // namespace

void scanCSS(State& st, std::string_view s, Tokens& out) {
  size_t i = 0;
  bool decl = false;  // inside a declaration, after a property name
  while (i < s.size()) {
    if (st.kind == State::BlockComment) {
      auto [n, found] = out.drain(Cls::C, s.substr(i), "*/");
      i += n;
      if (!found) return;
      st.kind = State::Normal;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned char n1 = at(s, i + 1);
    if (c == '/' && n1 == '*') {
      out.add(Cls::C, s.substr(i, 2));
      i += 2;
      st.kind = State::BlockComment;
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t e = quotedEnd(s, i);
      out.add(Cls::S, s.substr(i, e - i));
      i = e;
      continue;
    }
    if (c == '@' && isCSSNameStart(n1)) {
      size_t e = cssNameEnd(s, i + 1);
      out.add(Cls::K, s.substr(i, e - i));
      i = e;
      continue;
    }
    // Colours and ids share the "#". Three to eight hex digits make a number token, as in "#fff";
    // "#header" is a name, because "h" is no hex digit.
    if (c == '#' && isCSSNameChar(n1)) {
      size_t e = cssNameEnd(s, i + 1);
      size_t len = e - i - 1;
      bool colour = len >= 3 && len <= 8;
      for (size_t k = i + 1; colour && k < e; k++) colour = isHex(static_cast<unsigned char>(s[k]));
      out.add(colour ? Cls::M : Cls::N, s.substr(i, e - i));
      i = e;
      continue;
    }
    // Stands before the class and word cases, which would otherwise see the "-" of "-5px" first.
    if (isDigit(c) || ((c == '.' || c == '-') && isDigit(n1)) ||
        (c == '-' && n1 == '.' && isDigit(at(s, i + 2)))) {
      size_t start = i;
      // The sign is stepped over so that scanNumber begins at the digit or dot, while start keeps
      // it in the token: for "-.5em" start is 0 and the scan begins at 1.
      if (c == '-') i++;
      size_t e = scanNumber(s, i);
      out.add(Cls::M, s.substr(start, e - start));
      i = e;
      continue;
    }
    if (!decl && c == '.' && isCSSNameStart(n1)) {
      size_t e = cssNameEnd(s, i + 1);
      out.add(Cls::N, s.substr(i, e - i));
      i = e;
      continue;
    }
    if (!decl && c == ':' && (isCSSNameStart(n1) || (n1 == ':' && isCSSNameStart(at(s, i + 2))))) {
      // The name begins after one colon for ":hover" and after two for "::before".
      size_t e = cssNameEnd(s, i + (n1 == ':' ? 2 : 1));
      out.add(Cls::N, s.substr(i, e - i));
      i = e;
      continue;
    }
    // A "-" followed by neither another "-" nor a name start is an operator and falls through to
    // plain text.
    if (isCSSNameStart(c) && !(c == '-' && n1 != '-' && !isIdentStart(n1))) {
      size_t e = cssNameEnd(s, i);
      std::string_view w = s.substr(i, e - i);
      // What follows the colon tells a property from a selector: "color: red" has a blank there
      // and opens a declaration, while "a:hover" has a name start and "a::before" a second colon,
      // so both "a" words are selectors.
      if (at(s, e) == ':' && !isCSSNameStart(at(s, e + 1)) && at(s, e + 1) != ':') {
        out.add(Cls::K, w);  // a property name starts a declaration
        decl = true;
      } else if (decl) {
        // In a value only custom properties stand out: in "var(--gap)", "var" is plain and "--gap"
        // a name.
        out.add(w.starts_with("--") ? Cls::N : Cls::Plain, w);
      } else {
        out.add(Cls::N, w);  // a selector
      }
      i = e;
      continue;
    }
    if (c == ';' || c == '{' || c == '}') decl = false;
    out.add(Cls::Plain, s.substr(i, 1));
    i++;
  }
}

}  // namespace kelvane::syntax
