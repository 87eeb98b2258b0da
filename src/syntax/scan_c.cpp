/*
 * Cuts a line of C into tokens from left to right, and st carries an open block comment over to
 * the next line. A line that starts outside a comment is first offered to the directive step,
 * which emits what it recognises and says where the main loop goes on. Each pass of that loop
 * either emits a token and moves i past it or finishes an open comment. The order of the tests
 * matters, since the first that matches takes the text.
 */
#include "syntax/highlight.h"
#include "syntax/scan_util.h"

namespace kelvane::syntax {

using namespace detail;

namespace {

const WordSet kCKeywords{"auto",
                         "break",
                         "case",
                         "char",
                         "const",
                         "continue",
                         "default",
                         "do",
                         "double",
                         "else",
                         "enum",
                         "extern",
                         "float",
                         "for",
                         "goto",
                         "if",
                         "inline",
                         "int",
                         "long",
                         "register",
                         "restrict",
                         "return",
                         "short",
                         "signed",
                         "sizeof",
                         "static",
                         "struct",
                         "switch",
                         "typedef",
                         "union",
                         "unsigned",
                         "void",
                         "volatile",
                         "while",
                         "_Alignas",
                         "_Alignof",
                         "_Atomic",
                         "_Bool",
                         "_Complex",
                         "_Generic",
                         "_Imaginary",
                         "_Noreturn",
                         "_Static_assert",
                         "_Thread_local",
                         "bool",
                         "false",
                         "true"};

// A preprocessor directive at the start of a line: returns where normal scanning goes on, or
// s.size() when the rest of the line was used.
size_t directive(std::string_view s, Tokens& out) {
  size_t i = 0;
  while (i < s.size() && isBlank(static_cast<unsigned char>(s[i]))) i++;
  // Nothing has been emitted yet, so returning 0 lets the main loop write the leading blanks
  // itself.
  if (at(s, i) != '#') return 0;
  out.add(Cls::Plain, s.substr(0, i));
  size_t j = i + 1;
  while (j < s.size() && isBlank(static_cast<unsigned char>(s[j]))) j++;
  // The keyword token runs from the "#" through the word, blanks between them included: "#  define
  // X" gives "#  define" and returns the index just after it.
  size_t w = j;
  while (w < s.size() && isIdentChar(static_cast<unsigned char>(s[w]))) w++;
  std::string_view word = s.substr(j, w - j);
  out.add(Cls::K, s.substr(i, w - i));
  // The message is free text. Scanned as code, the apostrophe in "#error can't build" would start
  // a literal.
  if (word == "error" || word == "warning") {
    out.add(Cls::Plain, s.substr(w));
    return s.size();
  }
  if (word == "include" || word == "include_next") {
    size_t k = w;
    while (k < s.size() && isBlank(static_cast<unsigned char>(s[k]))) k++;
    // Only the angle form is handled here, since the main loop would read "<stdio.h>" as operators
    // and names; without a ">" the rest of the line is taken. A quoted header name is left to the
    // loop's string case, and the blanks before it too, as w is returned and not k.
    if (at(s, k) == '<') {
      out.add(Cls::Plain, s.substr(w, k - w));
      size_t close = s.find('>', k);
      size_t e = close == std::string_view::npos ? s.size() : close + 1;
      out.add(Cls::S, s.substr(k, e - k));
      return e;
    }
  }
  return w;
}

}  // namespace

void scanC(State& st, std::string_view s, Tokens& out) {
  size_t i = 0;
  // Inside a block comment a leading "#" is comment text, so the directive step is skipped.
  if (st.kind == State::Normal) i = directive(s, out);
  while (i < s.size()) {
    // Tested on each pass, so it serves a comment left open by an earlier line as well as one
    // opened further left on this line.
    if (st.kind == State::BlockComment) {
      auto [n, found] = out.drain(Cls::C, s.substr(i), "*/");
      i += n;
      if (!found) return;
      st.kind = State::Normal;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '/' && at(s, i + 1) == '/') {
      out.add(Cls::C, s.substr(i));
      return;
    }
    if (c == '/' && at(s, i + 1) == '*') {
      out.add(Cls::C, s.substr(i, 2));
      i += 2;
      st.kind = State::BlockComment;
      continue;
    }
    if (c == '"' || c == '\'') {
      // The state stays Normal, so a literal without its closing quote doesn't run on into the
      // next line.
      size_t e = quotedEnd(s, i);
      out.add(Cls::S, s.substr(i, e - i));
      i = e;
      continue;
    }
    // A dot counts as a number only before a digit: ".5" is one, the dot of "p.x" is plain.
    if (isDigit(c) || (c == '.' && isDigit(at(s, i + 1)))) {
      size_t e = scanNumber(s, i);
      out.add(Cls::M, s.substr(i, e - i));
      i = e;
      continue;
    }
    if (isIdentStart(c)) {
      size_t e = identEnd(s, i);
      std::string_view w = s.substr(i, e - i);
      Cls cls = Cls::Plain;
      // Keywords are tested first, so "if(" and "sizeof(" stay keywords. Other words are names
      // only when "(" follows at once: "foo(1)" gives a name, "foo (1)" plain text.
      if (kCKeywords.contains(w)) {
        cls = Cls::K;
      } else if (at(s, e) == '(') {
        cls = Cls::N;
      }
      out.add(cls, w);
      i = e;
      continue;
    }
    out.add(Cls::Plain, s.substr(i, 1));
    i++;
  }
}

}  // namespace kelvane::syntax
