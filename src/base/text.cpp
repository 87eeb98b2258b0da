/*
 * Turns text into forms that can stand inside a quoted literal, HTML or a shell word, and trims,
 * lowers or compares it. quote() and quoteRune() share appendQuotedRune(), which settles the
 * escape of one character; quote() itself handles bytes that fail to decode. The functions share
 * no mutable state.
 */
#include "base/text.h"

#include <array>

#include "base/unicode.h"

namespace kelvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first and padded with zeros: v = 0xA with
// digits = 2 shifts by 4, then 0, and gives "0a".
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Appends r, whose UTF-8 form is bytes, as it stands inside a literal delimited by delim.
void appendQuotedRune(std::string& out, char32_t r, std::string_view bytes, char delim) {
  // Tested before isPrint(), since the delimiter and the backslash are printable and would
  // otherwise go out unescaped.
  if (r == static_cast<char32_t>(delim) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    out += bytes;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (r < ' ' || r == 0x7F) {
        out += "\\x";
        appendHex(out, r, 2);
      } else if (r < 0x10000) {
        out += "\\u";
        appendHex(out, r, 4);
      } else {
        out += "\\U";
        appendHex(out, r, 8);
      }
  }
}

// A byte added here needs its own case in appendHTMLEscaped(), whose default branch writes the
// single quote's entity.
constexpr std::array<bool, 256> kHTMLSpecial = [] {
  std::array<bool, 256> t{};
  t[0] = t['&'] = t['<'] = t['>'] = t['"'] = t['\''] = true;
  return t;
}();

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, size] = decodeRune(s);
    // The size tells a bad byte from a real U+FFFD in the text, which gives the same rune but
    // takes three bytes.
    if (r == kRuneError && size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendQuotedRune(out, r, s.substr(0, size), '"');
    }
    s.remove_prefix(size);
  }
  out += '"';
  return out;
}

std::string quoteRune(char32_t r) {
  std::string bytes;
  appendRune(bytes, r);
  std::string out = "'";
  appendQuotedRune(out, r, bytes, '\'');
  out += '\'';
  return out;
}

void appendHTMLEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kHTMLSpecial[c]) continue;
    // Copies the plain run before the special byte: for "a<b" that is "a" at i = 1, after which
    // start becomes 2.
    out.append(s.data() + start, i - start);
    switch (c) {
      case 0:
        out += "\xef\xbf\xbd";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += "&#39;";
    }
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendHTMLEscaped(out, s);
  return out;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quotes, adds an escaped
      // quote and reopens them.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, size] = decodeRune(s);
    if (!isSpace(r)) break;
    s.remove_prefix(size);
  }
  // Scan backwards to the start of the last character, which may be several bytes long.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      start--;
    }
    auto [r, size] = decodeRune(s.substr(start));
    // The decoded character must reach the end exactly. For the bytes 61 C2 A0, start steps back
    // to 1, size is 2, and the no-break space goes; a stray continuation byte stops the trimming.
    if (start + size != s.size() || !isSpace(r)) break;
    s.remove_suffix(size);
  }
  return s;
}

}  // namespace kelvane
