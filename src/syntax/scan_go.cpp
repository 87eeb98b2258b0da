/*
 * Splits Go source into tokens, one line per call. Two constructs can outlast a line, the raw
 * string and the block comment; st records which one is open, and the top of the loop finishes it
 * before anything else is read. The rest is decided from the current byte and at most one byte
 * after it, with words looked up in two fixed sets.
 */
#include "syntax/highlight.h"
#include "syntax/scan_util.h"

namespace kelvane::syntax {

using namespace detail;

namespace {

const WordSet kGoKeywords{"break", "case",   "chan",        "const",     "continue", "default",
                          "defer", "else",   "fallthrough", "for",       "func",     "go",
                          "goto",  "if",     "import",      "interface", "map",      "package",
                          "range", "return", "select",      "struct",    "switch",   "type",
                          "var",   "true",   "false",       "iota",      "nil"};

// Predeclared types and built-in functions. They are coloured as names with or without a call, so
// "int" in "var n int" is marked although no "(" follows.
const WordSet kGoNames{
    "any",     "bool",  "byte",    "comparable", "complex64", "complex128", "error",  "float32",
    "float64", "int",   "int8",    "int16",      "int32",     "int64",      "rune",   "string",
    "uint",    "uint8", "uint16",  "uint32",     "uint64",    "uintptr",    "append", "cap",
    "clear",   "close", "complex", "copy",       "delete",    "imag",       "len",    "make",
    "max",     "min",   "new",     "panic",      "print",     "println",    "real",   "recover"};

}  // namespace

void scanGo(State& st, std::string_view s, Tokens& out) {
  size_t i = 0;
  while (i < s.size()) {
    if (st.kind == State::MultiString) {
      // The first backquote ends a raw string, as Go has no escapes in one.
      auto [n, found] = out.drain(Cls::S, s.substr(i), "`");
      i += n;
      if (!found) return;
      st.kind = State::Normal;
      continue;
    }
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
      size_t e = quotedEnd(s, i);
      out.add(Cls::S, s.substr(i, e - i));
      i = e;
      continue;
    }
    if (isDigit(c) || (c == '.' && isDigit(at(s, i + 1)))) {
      size_t e = scanNumber(s, i);
      out.add(Cls::M, s.substr(i, e - i));
      i = e;
      continue;
    }
    if (c == '`') {
      // Only the opening quote is emitted here; the next pass drains the body. An empty "``"
      // closes on that pass, and when the quote is the line's last byte the state carries over to
      // the next line.
      out.add(Cls::S, s.substr(i, 1));
      i++;
      st.kind = State::MultiString;
      continue;
    }
    if (isIdentStart(c)) {
      size_t e = identEnd(s, i);
      std::string_view w = s.substr(i, e - i);
      Cls cls = Cls::Plain;
      if (kGoKeywords.contains(w)) {
        cls = Cls::K;
      } else if (kGoNames.contains(w) || at(s, e) == '(') {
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
