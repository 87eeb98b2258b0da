/*
 * Tokenises JSON and its variant with comments, which share one scanner. Keys and string values
 * look alike, so a string is classed by what follows it on the line. Only an open block comment
 * passes from one line to the next.
 */
#include "syntax/highlight.h"
#include "syntax/scan_util.h"

namespace kelvane::syntax {

using namespace detail;

void scanJSON(State& st, std::string_view s, Tokens& out) {
  size_t i = 0;
  while (i < s.size()) {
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
    if (c == '"') {
      size_t e = quotedEnd(s, i);
      // k only looks ahead for the colon. The scan resumes at e, so the blanks are still written:
      // in "\"a\" : 1" the string is a name, and in "[\"a\"]" a value.
      size_t k = e;
      while (k < s.size() && isBlank(static_cast<unsigned char>(s[k]))) k++;
      out.add(at(s, k) == ':' ? Cls::N : Cls::S, s.substr(i, e - i));
      i = e;
      continue;
    }
    if (isDigit(c) || (c == '-' && isDigit(at(s, i + 1)))) {
      // The first byte is already known to be a digit or a "-", so the scan begins after it and
      // serves both "12" and "-12"; the token is cut from i and keeps that byte.
      size_t e = scanNumber(s, i + 1);
      out.add(Cls::M, s.substr(i, e - i));
      i = e;
      continue;
    }
    if (isIdentStart(c)) {
      size_t e = identEnd(s, i);
      std::string_view w = s.substr(i, e - i);
      out.add(w == "true" || w == "false" || w == "null" ? Cls::K : Cls::Plain, w);
      i = e;
      continue;
    }
    out.add(Cls::Plain, s.substr(i, 1));
    i++;
  }
}

}  // namespace kelvane::syntax
