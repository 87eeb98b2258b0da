/*
 * Tokenises Ruby, including literals that run past the line. A heredoc's body begins only on the
 * line after its opener, so the main loop collects terminators and the state changes once the line
 * is done. Body lines are then taken whole until the terminator turns up, with a second heredoc
 * waiting behind the first. As in JavaScript, a local flag records whether an operand has just
 * ended, so that a "/" can be read as a division or as a regular expression.
 */
#include "syntax/highlight.h"
#include "syntax/scan_util.h"

namespace kelvane::syntax {

using namespace detail;

namespace {

const WordSet kRubyKeywords{
    "alias", "and",    "begin", "break",  "case",   "class", "def",     "defined?",
    "do",    "else",   "elsif", "end",    "ensure", "false", "for",     "if",
    "in",    "module", "next",  "nil",    "not",    "or",    "private", "protected",
    "redo",  "rescue", "retry", "return", "self",   "super", "then",    "true",
    "undef", "unless", "until", "when",   "while",  "yield"};

bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

char closerOf(char open) {
  switch (open) {
    case '(':
      return ')';
    case '<':
      return '>';
    case '[':
      return ']';
    case '{':
      return '}';
    default:
      // Openers without a mirror image, such as "|" or "!", close themselves.
      return open;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A heredoc opener at i ("<<", "<<-" or "<<~", an optional quote, a terminator of upper-case
// letters, digits and "_", the matching quote): its end and terminator, or 0.
size_t heredocOpener(std::string_view s, size_t i, std::string_view& term) {
  size_t j = i + 2;
  if (at(s, j) == '-' || at(s, j) == '~') j++;
  char q = 0;
  // For "<<~\"SQL\"" at 0 the quote is at 3, the terminator spans 4 to 6, the closing quote is at
  // 7 and the result is 8.
  if (at(s, j) == '\'' || at(s, j) == '"' || at(s, j) == '`') q = s[j++];
  size_t t = j;
  while (j < s.size() && (isUpper(static_cast<unsigned char>(s[j])) ||
                          isDigit(static_cast<unsigned char>(s[j])) || s[j] == '_'))
    j++;
  // Without an upper-case letter, digit or "_" here, "<<" is an operator, as in "list << item". 0
  // can't be a real end, since an opener is at least three bytes long.
  if (j == t) return 0;
  // A view into s, good only as long as the line is; on a quote mismatch it is set although 0 is
  // returned, so the result has to be checked first.
  term = s.substr(t, j - t);
  if (q) {
    if (at(s, j) != static_cast<unsigned char>(q)) return 0;
    j++;
  }
  return j;
}

}  // namespace

void scanRuby(State& st, std::string_view s, Tokens& out) {
  if (st.kind == State::Heredoc) {
    out.add(Cls::S, s);
    // Blanks around the terminator are ignored, so an indented "  EOS" ends the body; that line is
    // still coloured as a string.
    if (trim(s) == st.tag) {
      if (st.next.empty()) {
        st = State{};
      } else {
        // With "f(<<A, <<B)" the bodies follow each other: the line "A" makes "B" the terminator
        // awaited next. The clear is needed because a moved-from string has no defined content.
        st.tag = std::move(st.next);
        st.next.clear();
      }
    }
    return;
  }
  size_t i = 0;
  if (st.kind == State::MultiString) {
    // The state doesn't record which delimiter opened the literal, so the first of these bytes
    // ends it.
    size_t close = s.find_first_of(")]}>/");
    if (close == std::string_view::npos) {
      out.add(Cls::S, s);
      return;
    }
    out.add(Cls::S, s.substr(0, close + 1));
    i = close + 1;
    st.kind = State::Normal;
  }
  // Two at most, as the state has room for one terminator and one successor.
  std::string_view heredocs[2];
  int nheredocs = 0;
  bool operand = false;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned char n1 = at(s, i + 1);
    if (c == '#') {
      out.add(Cls::C, s.substr(i));
      // Leaves the loop without returning, so that a heredoc opened before the comment is still
      // set up below.
      break;
    }
    if (c == '"' || c == '\'' || c == '`') {
      size_t e = quotedEnd(s, i);
      out.add(Cls::S, s.substr(i, e - i));
      i = e;
      operand = true;
      continue;
    }
    if (c == '%' &&
        std::string_view("IQWiqrsw").find(static_cast<char>(n1)) != std::string_view::npos &&
        n1 != 0 &&
        std::string_view("!/|~(<[{").find(static_cast<char>(at(s, i + 2))) !=
            std::string_view::npos &&
        at(s, i + 2) != 0) {
      // For "%w[a b]" the closer is "]", the search starts at 3 and finds it at 6, and the token
      // is seven bytes long.
      char closer = closerOf(s[i + 2]);
      size_t j = i + 3;
      bool found = false;
      for (; j < s.size(); j++) {
        if (s[j] == '\\') {
          // Steps over the escaped byte, so "\\]" doesn't close the literal.
          j++;
        } else if (s[j] == closer) {
          found = true;
          break;
        }
      }
      if (!found) {
        out.add(Cls::S, s.substr(i));
        st.kind = State::MultiString;
        break;
      }
      out.add(Cls::S, s.substr(i, j + 1 - i));
      i = j + 1;
      operand = true;
      continue;
    }
    if (c == '<' && n1 == '<') {
      std::string_view term;
      if (size_t e = heredocOpener(s, i, term)) {
        out.add(Cls::S, s.substr(i, e - i));
        if (nheredocs < 2) heredocs[nheredocs++] = term;
        i = e;
        operand = true;
        continue;
      }
    }
    if (c == '/' && !operand) {
      if (size_t n = scanRegex(s, i)) {
        out.add(Cls::S, s.substr(i, n));
        i += n;
        operand = true;
        continue;
      }
    }
    if (c == ':') {
      // Taken as a pair, or the second colon of "A::b" would be read as the start of the symbol
      // ":b".
      if (n1 == ':') {
        out.add(Cls::Plain, s.substr(i, 2));
        i += 2;
        operand = false;
        continue;
      }
      if (isIdentStart(n1)) {
        size_t e = identEnd(s, i + 1);
        if (at(s, e) == '?' || (at(s, e) == '!' && at(s, e + 1) != '=')) e++;
        out.add(Cls::N, s.substr(i, e - i));
        i = e;
        operand = true;
        continue;
      }
      if (n1 == '"' || n1 == '\'') {
        size_t e = quotedEnd(s, i + 1);
        out.add(Cls::N, s.substr(i, e - i));
        i = e;
        operand = true;
        continue;
      }
    }
    if (c == '@' || c == '$') {
      size_t j = i + 1;
      if (c == '@' && n1 == '@') j++;
      if (isIdentChar(at(s, j))) {
        size_t e = identEnd(s, j);
        out.add(Cls::N, s.substr(i, e - i));
        i = e;
        operand = true;
        continue;
      }
    }
    if (isDigit(c)) {
      size_t e = scanNumber(s, i);
      out.add(Cls::M, s.substr(i, e - i));
      i = e;
      operand = true;
      continue;
    }
    if (isIdentStart(c)) {
      size_t e = identEnd(s, i);
      // A trailing "?" or "!" belongs to the name, but the "!" of "a!=b" to the operator. It is
      // added before the lookup, which is how "defined?" is found in the keyword set.
      if (at(s, e) == '?' || (at(s, e) == '!' && at(s, e + 1) != '=')) e++;
      std::string_view w = s.substr(i, e - i);
      Cls cls = Cls::Plain;
      if (kRubyKeywords.contains(w)) {
        cls = Cls::K;
      } else if (at(s, e) == '(' || (at(s, e) == ':' && at(s, e + 1) != ':') || isUpper(c)) {
        cls = Cls::N;
      }
      out.add(cls, w);
      i = e;
      operand = true;
      continue;
    }
    out.add(Cls::Plain, s.substr(i, 1));
    if (!isBlank(c)) operand = c == ')' || c == ']' || c == '}';
    i++;
  }
  // A "%" literal still open at the line's end has set MultiString and takes precedence. The
  // terminators are copied, because the views die with the line.
  if (nheredocs > 0 && st.kind == State::Normal) {
    st.kind = State::Heredoc;
    st.tag = std::string(heredocs[0]);
    st.next = nheredocs > 1 ? std::string(heredocs[1]) : std::string();
  }
}

}  // namespace kelvane::syntax
