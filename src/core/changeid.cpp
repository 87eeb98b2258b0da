/*
 * Converts between a change's repo and number and the text people type for them. Encoding writes
 * one spelling while decoding accepts several, so parsing a text and formatting the result
 * normalises it: web-o1f becomes WEB-1F.
 */
#include "core/changeid.h"

#include "base/text.h"
#include "base/unicode.h"
#include "core/records.h"

namespace kelvane::core {

namespace {

// A character's position is its digit value. U is neither here nor mapped to another digit, so
// decoding refuses it.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

std::string encodeCrock32(uint64_t num) {
  // 64 bits at 5 bits a digit need at most 13 digits.
  char digits[13];
  size_t n = 0;
  // Digits come out lowest first and are reversed below: 47 gives F (15), then 1, hence "1F".
  // Testing at the end lets zero still produce "0".
  do {
    digits[n++] = kAlphabet[num % 32];
    num >>= 5;
  } while (num > 0);
  std::string out;
  out.reserve(n);
  while (n > 0) out += digits[--n];
  return out;
}

std::string changeID(std::string_view slug, uint64_t num) {
  std::string out;
  // 14 is the hyphen plus the 13 digits of the largest number.
  out.reserve(slug.size() + 14);
  for (char c : slug) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  out += '-';
  out += encodeCrock32(num);
  return out;
}

Result<uint64_t> decodeCrock32(std::string_view text) {
  if (text.empty()) return fail("bad base32: empty");
  uint64_t value = 0;
  for (char raw : text) {
    char c = raw;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    size_t digit = kAlphabet.find(c);
    if (digit == std::string_view::npos) {
      // The byte itself, as the character with that code (0xE9 shows as é).
      std::string shown;
      appendRune(shown, static_cast<unsigned char>(raw));
      return fail("bad base32: bad char " + shown);
    }
    // The shift pushes out the top five bits, so they must be zero beforehand. Leading zeros never
    // trip this, however many there are.
    if (value >> 59 != 0) return fail("bad base32: value overflows 64 bits");
    value = value << 5 | digit;
  }
  return value;
}

Result<ChangeRef> parseChangeID(std::string_view text) {
  // A slug may hold hyphens itself, while a number has none.
  size_t dash = text.rfind('-');
  if (dash == std::string_view::npos) return fail("bad change id: want <slug>-<counter>");
  std::string slug = asciiLower(text.substr(0, dash));
  if (!isSlug(slug)) return fail("bad change id: bad repo");
  auto num = decodeCrock32(text.substr(dash + 1));
  if (!num) return fail(num.error());
  return ChangeRef{std::move(slug), *num};
}

}  // namespace kelvane::core
