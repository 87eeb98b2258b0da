// Pieces the scanners share: character classes, word sets, one-line strings, numbers and
// regular-expression literals.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kelvane::syntax::detail {

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Letters, "_" and every byte of 128 or more.
inline bool isIdentStart(unsigned char c) { return isLetter(c) || c == '_' || c >= 128; }
inline bool isIdentChar(unsigned char c) { return isIdentStart(c) || isDigit(c); }
inline bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }

inline unsigned char at(std::string_view s, size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

// The end of the identifier starting at i (isIdentChar, plus extra characters).
inline size_t identEnd(std::string_view s, size_t i, std::string_view extra = {}) {
  while (i < s.size() &&
         (isIdentChar(static_cast<unsigned char>(s[i])) || extra.find(s[i]) != extra.npos))
    i++;
  return i;
}

// The end of the one-line string whose quote is at i: after the next same quote not escaped
// by a backslash, or the end of the line.
inline size_t quotedEnd(std::string_view s, size_t i) {
  char q = s[i];
  for (size_t j = i + 1; j < s.size(); j++) {
    if (s[j] == '\\') {
      j++;
    } else if (s[j] == q) {
      return j + 1;
    }
  }
  return s.size();
}

// scanNumber: letters, digits, ".", "_" and bytes of 128 or more; "+" or "-" only right after
// e, E, p or P. Returns the end.
inline size_t scanNumber(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[j]);
    if (isIdentChar(c) || c == '.') {
      j++;
    } else if ((c == '+' || c == '-') && j > i &&
               (s[j - 1] == 'e' || s[j - 1] == 'E' || s[j - 1] == 'p' || s[j - 1] == 'P')) {
      j++;
    } else {
      break;
    }
  }
  return j;
}

// scanRegex: the length of the regular-expression literal starting with "/" at i, flags
// included, or 0 when it has no closing "/".
inline size_t scanRegex(std::string_view s, size_t i) {
  bool inClass = false;
  for (size_t j = i + 1; j < s.size(); j++) {
    char c = s[j];
    if (c == '\\') {
      j++;
    } else if (c == '[') {
      inClass = true;
    } else if (c == ']') {
      inClass = false;
    } else if (c == '/' && !inClass) {
      size_t k = j + 1;
      while (k < s.size() && (isLetter(static_cast<unsigned char>(s[k])) ||
                              isDigit(static_cast<unsigned char>(s[k])) || s[k] == '_'))
        k++;
      return k - i;
    }
  }
  return 0;
}

// A set of words, built once: open addressing over a power-of-two table.
class WordSet {
 public:
  WordSet(std::initializer_list<std::string_view> words) {
    size_t n = 16;
    while (n < words.size() * 4) n *= 2;
    slots_.assign(n, {});
    mask_ = n - 1;
    for (auto w : words) {
      size_t h = hash(w) & mask_;
      while (!slots_[h].empty()) h = (h + 1) & mask_;
      slots_[h] = w;
      if (w.size() > maxLen_) maxLen_ = w.size();
    }
  }
  bool contains(std::string_view w) const {
    if (w.size() > maxLen_ || w.empty()) return false;
    size_t h = hash(w) & mask_;
    while (!slots_[h].empty()) {
      if (slots_[h] == w) return true;
      h = (h + 1) & mask_;
    }
    return false;
  }

 private:
  static size_t hash(std::string_view w) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : w) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  std::vector<std::string_view> slots_;
  size_t mask_ = 0;
  size_t maxLen_ = 0;
};

}  // namespace kelvane::syntax::detail
