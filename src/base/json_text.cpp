/*
 * Writes JSON string literals that can also be embedded in HTML, and applies the same markup
 * escapes to JSON that is already encoded. appendJSONString does the encoding, jsonString wraps it
 * for a fresh string, and htmlSafeJSON shares only the markup table with them.
 */
#include "base/json_text.h"

#include <fmt/core.h>

#include "base/unicode.h"

namespace kelvane {

namespace {

// The escape of a character that HTML reads as markup, or "" for any other.
std::string_view markupEscape(char c) {
  switch (c) {
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      return "";
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          out += markupEscape(static_cast<char>(c));
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    auto [rune, n] = decodeRune(s.substr(i));
    // The length separates a bad byte from a correctly encoded U+FFFD, which is longer and is
    // copied as it is. Skipping one byte lets decoding resume at the next.
    if (rune == kRuneError && n <= 1) {
      out += "\\ufffd";
      i++;
      continue;
    }
    std::string_view ch = s.substr(i, n);
    if (ch == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (ch == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += ch;
    }
    i += n;
  }
  out += '"';
}

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendJSONString(out, s);
  return out;
}

std::string htmlSafeJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  // Going byte by byte cannot split a character, since bytes of multi-byte UTF-8 sequences are all
  // 0x80 or above.
  for (char c : json) {
    if (std::string_view e = markupEscape(c); !e.empty()) {
      out += e;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kelvane
