/*
 * Classes one line of a view by the first characters after its indentation; no state passes
 * between lines, so lines can be scanned in any order. scanWEV adds the indentation and, for most
 * kinds of line, the marker. It then hands the whole line and an index to expression, text or
 * tagRest, which add the rest up to the line's end. They get the whole line rather than a cut one
 * so that they can look at the character before the index.
 */
#include "syntax/highlight.h"
#include "syntax/scan_util.h"

namespace kelvane::syntax {

using namespace detail;

namespace {

const WordSet kWevWords{"if", "elsif", "else", "for", "in", "render", "true", "false", "nil"};

bool isShortNameChar(unsigned char c) { return isIdentChar(c) || c == '-'; }

// An expression: strings, the language's words, names before "(", numbers not glued to a name.
void expression(std::string_view s, size_t i, Tokens& out) {
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\'') {
      size_t e = quotedEnd(s, i);
      out.add(Cls::S, s.substr(i, e - i));
      i = e;
      continue;
    }
    if (isIdentStart(c)) {
      size_t e = identEnd(s, i);
      std::string_view w = s.substr(i, e - i);
      Cls cls = Cls::Plain;
      // The word set is asked first, so if( is a keyword and not a name. A name counts as a call
      // only when "(" touches it.
      if (kWevWords.contains(w)) {
        cls = Cls::K;
      } else if (at(s, e) == '(') {
        cls = Cls::N;
      }
      out.add(cls, w);
      i = e;
      continue;
    }
    if (isDigit(c) && (i == 0 || !isIdentChar(static_cast<unsigned char>(s[i - 1])))) {
      size_t e = scanNumber(s, i);
      out.add(Cls::M, s.substr(i, e - i));
      i = e;
      continue;
    }
    out.add(Cls::Plain, s.substr(i, 1));
    i++;
  }
}

// Text with "#{...}" pieces as names.
void text(std::string_view s, size_t i, Tokens& out) {
  while (i < s.size()) {
    size_t open = s.find("#{", i);
    if (open == std::string_view::npos) {
      out.add(Cls::Plain, s.substr(i));
      return;
    }
    out.add(Cls::Plain, s.substr(i, open - i));
    size_t close = s.find('}', open);
    // An unclosed piece takes the rest of the line as a name, which also ends the loop.
    size_t e = close == std::string_view::npos ? s.size() : close + 1;
    out.add(Cls::N, s.substr(open, e - open));
    i = e;
  }
}

// The shorthand classes and id of a tag, then its rest: an expression after "=" or "{",
// else text.
void tagRest(std::string_view s, size_t i, Tokens& out) {
  // The mark must have a name character after it. In "%p.note#{x}" the loop takes ".note" and
  // stops at "#{", which is left for text; in "%p. Hi" the dot is text.
  while (i < s.size() && (s[i] == '.' || s[i] == '#') && isShortNameChar(at(s, i + 1))) {
    size_t e = i + 1;
    while (e < s.size() && isShortNameChar(static_cast<unsigned char>(s[e]))) e++;
    out.add(Cls::N, s.substr(i, e - i));
    i = e;
  }
  if (i < s.size() && s[i] == '=') {
    out.add(Cls::K, s.substr(i, 1));
    expression(s, i + 1, out);
  } else if (i < s.size() && s[i] == '{') {
    // Starts at the brace itself, unlike the "=" case, so that the brace comes out as a plain
    // piece.
    expression(s, i, out);
  } else {
    text(s, i, out);
  }
}

}  // namespace

void scanWEV(State&, std::string_view s, Tokens& out) {
  size_t i = 0;
  while (i < s.size() && isBlank(static_cast<unsigned char>(s[i]))) i++;
  out.add(Cls::Plain, s.substr(0, i));
  std::string_view rest = s.substr(i);
  if (rest.starts_with("-#")) {
    out.add(Cls::C, rest);
    return;
  }
  if (rest.starts_with(":")) {
    out.add(Cls::K, rest);
    return;
  }
  // The blank is part of the test: "-x" or "=x" is not an output line and ends up as text.
  if (rest.starts_with("- ") || rest.starts_with("= ") || rest.starts_with("!= ")) {
    size_t m = rest[0] == '!' ? 2 : 1;
    out.add(Cls::K, rest.substr(0, m));
    // For "!= x" m is 2, so expression starts at the blank and adds it too.
    expression(s, i + m, out);
    return;
  }
  if (rest.starts_with("%") && isShortNameChar(at(rest, 1))) {
    size_t e = i + 1;
    while (e < s.size() && isShortNameChar(static_cast<unsigned char>(s[e]))) e++;
    out.add(Cls::K, s.substr(i, e - i));
    tagRest(s, e, out);
    return;
  }
  if ((rest.starts_with(".") || (rest.starts_with("#") && !rest.starts_with("#{"))) &&
      isShortNameChar(at(rest, 1))) {
    // The index still points at the "." or "#", since tagRest takes the first shorthand name
    // itself.
    tagRest(s, i, out);
    return;
  }
  text(s, i, out);
}

}  // namespace kelvane::syntax
