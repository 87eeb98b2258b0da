/*
 * Cuts a line of shell source into classed pieces and adds them to the Tokens sink from left to
 * right. Each turn of the loop goes by the state first: inside a quote it takes text up to the
 * closing quote, otherwise the character at i decides. A quote still open at the line's end stays
 * in st.kind, so lines must be scanned in order with one State. Joined together, the pieces give
 * back the whole line.
 */
#include "syntax/highlight.h"
#include "syntax/scan_util.h"

namespace kelvane::syntax {

using namespace detail;

namespace {

const WordSet kShellKeywords{"if",       "then", "elif",   "else",  "fi",       "for",   "while",
                             "until",    "do",   "done",   "case",  "esac",     "in",    "function",
                             "select",   "time", "return", "break", "continue", "local", "export",
                             "readonly", "set",  "shift",  "trap",  "exit"};

// The end of a double-quoted run from i (just after an opening quote or at a line's start in
// a string): after the closing quote (and true), or the end of the line (and false).
std::pair<size_t, bool> doubleQuotedEnd(std::string_view s, size_t i) {
  for (size_t j = i; j < s.size(); j++) {
    // Steps over the escaped character, so \" does not close the run. A backslash at the end of
    // the line just ends the loop.
    if (s[j] == '\\') {
      j++;
    } else if (s[j] == '"') {
      return {j + 1, true};
    }
  }
  return {s.size(), false};
}

}  // namespace

void scanShell(State& st, std::string_view s, Tokens& out) {
  size_t i = 0;
  while (i < s.size()) {
    if (st.kind == State::SingleQuoted) {
      auto [n, found] = out.drain(Cls::S, s.substr(i), "'");
      i += n;
      if (!found) return;
      st.kind = State::Normal;
      continue;
    }
    if (st.kind == State::DoubleQuoted) {
      auto [e, found] = doubleQuotedEnd(s, i);
      out.add(Cls::S, s.substr(i, e - i));
      i = e;
      if (!found) return;
      st.kind = State::Normal;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Needs the start of the line or a blank before it, so the "#" in a#b or $# stays plain.
    if (c == '#' && (i == 0 || isBlank(static_cast<unsigned char>(s[i - 1])))) {
      out.add(Cls::C, s.substr(i));
      return;
    }
    if (c == '\'') {
      out.add(Cls::S, s.substr(i, 1));
      i++;
      st.kind = State::SingleQuoted;
      continue;
    }
    if (c == '"') {
      out.add(Cls::S, s.substr(i, 1));
      i++;
      st.kind = State::DoubleQuoted;
      continue;
    }
    if (c == '$') {
      unsigned char n = at(s, i + 1);
      // Only the two opening characters are classed; what follows them is scanned as ordinary
      // shell.
      if (n == '{' || n == '(') {
        out.add(Cls::N, s.substr(i, 2));
        i += 2;
        continue;
      }
      if (isIdentChar(n)) {
        size_t e = identEnd(s, i + 1);
        out.add(Cls::N, s.substr(i, e - i));
        i = e;
        continue;
      }
    }
    bool glued = i > 0 && isIdentChar(static_cast<unsigned char>(s[i - 1]));
    if (isDigit(c) && !glued) {
      size_t e = scanNumber(s, i);
      out.add(Cls::M, s.substr(i, e - i));
      i = e;
      continue;
    }
    if (isIdentStart(c)) {
      // With "-" allowed inside, for-each is one plain word and its "for" is not taken as a
      // keyword.
      size_t e = identEnd(s, i, "-");
      std::string_view w = s.substr(i, e - i);
      out.add(kShellKeywords.contains(w) ? Cls::K : Cls::Plain, w);
      i = e;
      continue;
    }
    out.add(Cls::Plain, s.substr(i, 1));
    i++;
  }
}

}  // namespace kelvane::syntax
