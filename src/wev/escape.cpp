/*
 * Escapes text in one pass, copying the runs between special characters whole and putting an
 * entity in place of each special one.
 */
#include "wev/escape.h"

#include <array>

namespace kelvane::wev {

namespace {

constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  t['&'] = t['\''] = t['<'] = t['>'] = t['"'] = true;
  return t;
}();

}  // namespace

void appendEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes of 128 or more are not in the table, so UTF-8 text passes through unchanged.
    if (!kSpecial[c]) continue;
    out.append(s.data() + start, i - start);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Reached only for the double quote; another character added to kSpecial needs a case of its
      // own.
      default:
        out += "&#34;";
    }
    start = i + 1;
  }
  // The run after the last special character, or all of s when there was none.
  out.append(s.data() + start, s.size() - start);
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  appendEscaped(out, s);
  return out;
}

}  // namespace kelvane::wev
