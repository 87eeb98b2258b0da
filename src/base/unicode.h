// UTF-8 decoding and the character classes the text helpers need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded character and the bytes it took. An invalid or truncated sequence, an overlong
// form or an encoded surrogate decodes as {kRuneError, 1} so that callers can step over the
// bad byte alone; an empty input gives {kRuneError, 0}.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune decodeRune(std::string_view s);

// The number of characters in s, each invalid byte counting as one.
size_t runeCount(std::string_view s);

// Whether s is well-formed UTF-8 (no overlong forms, no encoded surrogates).
bool validUTF8(std::string_view s);

// Appends the UTF-8 form of r (kRuneError for surrogates and values past kMaxRune).
void appendRune(std::string& out, char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);

// White space: ASCII \t \n \v \f \r and space, U+0085, U+00A0 and the Unicode space separators.
bool isSpace(char32_t r);

}  // namespace kelvane
