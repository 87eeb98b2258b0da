/*
 * Tokenises Lua, where long strings and long comments both end in "]]". One branch at the top of
 * the loop therefore finishes either, and the state only decides the colour. The other tests look
 * at the current byte and a few after it, longest opener first, and a word's class depends on two
 * fixed sets and on the byte right behind it.
 */
#include "syntax/highlight.h"
#include "syntax/scan_util.h"

namespace kelvane::syntax {

using namespace detail;

namespace {

const WordSet kLuaKeywords{"and",      "break",  "do",   "else", "elseif", "end",  "false", "for",
                           "function", "goto",   "if",   "in",   "local",  "nil",  "not",   "or",
                           "repeat",   "return", "then", "true", "until",  "while"};

const WordSet kLuaBuiltins{
    "assert",   "collectgarbage", "coroutine", "debug",        "dofile",   "error",  "getmetatable",
    "io",       "ipairs",         "load",      "loadstring",   "math",     "next",   "os",
    "package",  "pairs",          "pcall",     "print",        "rawequal", "rawget", "rawlen",
    "rawset",   "require",        "select",    "setmetatable", "string",   "table",  "tonumber",
    "tostring", "type",           "unpack",    "vim",          "xpcall"};

}  // namespace

void scanLua(State& st, std::string_view s, Tokens& out) {
  size_t i = 0;
  while (i < s.size()) {
    if (st.kind == State::MultiString || st.kind == State::BlockComment) {
      // Must be read before the state is set back to Normal, as st.kind is the only record of
      // which construct was open.
      Cls cls = st.kind == State::MultiString ? Cls::S : Cls::C;
      auto [n, found] = out.drain(cls, s.substr(i), "]]");
      i += n;
      if (!found) return;
      st.kind = State::Normal;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '-' && at(s, i + 1) == '-') {
      // The long form is tested before the line comment. "--[[ a ]] x" takes four bytes as the
      // opener, drains to "]]" and goes on with "x"; the plain "--" test alone would swallow the
      // whole line.
      if (at(s, i + 2) == '[' && at(s, i + 3) == '[') {
        out.add(Cls::C, s.substr(i, 4));
        i += 4;
        st.kind = State::BlockComment;
        continue;
      }
      out.add(Cls::C, s.substr(i));
      return;
    }
    // Two brackets in a row are needed; the single one in "t[1]" is plain.
    if (c == '[' && at(s, i + 1) == '[') {
      out.add(Cls::S, s.substr(i, 2));
      i += 2;
      st.kind = State::MultiString;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A quoted string leaves the state as it is, so only the "[[" forms reach the next line.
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
    if (isIdentStart(c)) {
      size_t e = identEnd(s, i);
      std::string_view w = s.substr(i, e - i);
      unsigned char after = at(s, e);
      Cls cls = Cls::Plain;
      if (kLuaKeywords.contains(w)) {
        cls = Cls::K;
      } else if (kLuaBuiltins.contains(w) || after == '(' || after == '"' || after == '\'') {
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
