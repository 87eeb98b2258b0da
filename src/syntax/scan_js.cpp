/*
 * Tokenises JavaScript and TypeScript line by line, with st holding an open template literal or
 * block comment. The hard part is the "/", which may start a comment, start a regular expression
 * or divide. Comments are tested first, and the operand flag settles the rest from what came just
 * before on the same line. Each branch that emits a token therefore has to leave that flag right
 * for the next one.
 */
#include "syntax/highlight.h"
#include "syntax/scan_util.h"

namespace kelvane::syntax {

using namespace detail;

namespace {

const WordSet kJSKeywords{"async",    "await",    "break",    "case",    "catch",      "class",
                          "const",    "continue", "debugger", "default", "delete",     "do",
                          "else",     "export",   "extends",  "false",   "finally",    "for",
                          "function", "if",       "import",   "in",      "instanceof", "let",
                          "new",      "null",     "of",       "return",  "super",      "switch",
                          "this",     "throw",    "true",     "try",     "typeof",     "undefined",
                          "var",      "void",     "while",    "with",    "yield"};

// Marked as names wherever they occur, so "document" in "document.title" is coloured without being
// called.
const WordSet kJSGlobals{"AbortController",
                         "Array",
                         "Boolean",
                         "DOMParser",
                         "Date",
                         "Error",
                         "EventSource",
                         "FormData",
                         "JSON",
                         "Map",
                         "Math",
                         "Number",
                         "Object",
                         "Promise",
                         "RegExp",
                         "Set",
                         "String",
                         "URL",
                         "URLSearchParams",
                         "clearInterval",
                         "clearTimeout",
                         "console",
                         "document",
                         "fetch",
                         "history",
                         "localStorage",
                         "location",
                         "navigator",
                         "queueMicrotask",
                         "requestAnimationFrame",
                         "sessionStorage",
                         "setInterval",
                         "setTimeout",
                         "structuredClone",
                         "window"};

}  // namespace

void scanJS(State& st, std::string_view s, Tokens& out) {
  size_t i = 0;
  bool operand = false;  // an operand just ended: a "/" divides
  // Each line starts with no operand, so a "/" that comes first on a line may open a regular
  // expression.
  while (i < s.size()) {
    if (st.kind == State::MultiString) {
      auto [n, found] = out.drain(Cls::S, s.substr(i), "`");
      i += n;
      if (!found) return;
      st.kind = State::Normal;
      // A finished template is a value, so a "/" after its closing backquote divides.
      operand = true;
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
    // Has to come before the regular expression case, which would otherwise be offered the "//".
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
      operand = true;
      continue;
    }
    if (c == '`') {
      out.add(Cls::S, s.substr(i, 1));
      i++;
      st.kind = State::MultiString;
      continue;
    }
    if (c == '/' && !operand) {
      // A result of 0 means that no regular expression starts here, and the "/" falls through to
      // plain text. In "x = /a+/" the "=" has cleared the flag and the scan is tried; in "a / b"
      // the "a" has set it and it isn't.
      if (size_t n = scanRegex(s, i)) {
        out.add(Cls::S, s.substr(i, n));
        i += n;
        operand = true;
        continue;
      }
    }
    if (isDigit(c) || (c == '.' && isDigit(at(s, i + 1)))) {
      size_t e = scanNumber(s, i);
      out.add(Cls::M, s.substr(i, e - i));
      i = e;
      operand = true;
      continue;
    }
    if (isIdentStart(c) || c == '$') {
      // "$" is handed over as an extra name character, so "$el" and "a$b" are single words.
      size_t e = identEnd(s, i, "$");
      std::string_view w = s.substr(i, e - i);
      Cls cls = Cls::Plain;
      // The lookup knows no context and comes before the call test: "delete" in "m.delete(k)" is a
      // keyword, while "get" in "m.get(k)" is a name.
      if (kJSKeywords.contains(w)) {
        cls = Cls::K;
      } else if (kJSGlobals.contains(w) || at(s, e) == '(') {
        cls = Cls::N;
      }
      out.add(cls, w);
      i = e;
      operand = true;
      continue;
    }
    out.add(Cls::Plain, s.substr(i, 1));
    // Blanks keep the flag, so "a /2" divides just as "a/2" does. A closing bracket ends an
    // operand, as in "(a+b)/2"; other punctuation clears it.
    if (!isBlank(c)) operand = c == ')' || c == ']' || c == '}';
    i++;
  }
}

}  // namespace kelvane::syntax
