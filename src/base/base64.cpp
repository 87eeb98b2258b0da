/*
 * Turns bytes into base64 text and back, three bytes to four characters, through one alphabet
 * table and an inverse table computed from it. The URL-safe encoder rewrites the standard
 * encoder's output, so the grouping logic exists once. The decoder takes the standard alphabet
 * with its padding, so it rejects the '-' and '_' that the URL-safe form can contain.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace kelvane {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or -1 outside the alphabet. '=' is -1 too, so the decoder must
// handle padding before the lookup.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; i++) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}();

}  // namespace

std::string base64URLEncode(std::string_view bytes) {
  std::string out = base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 5 bytes give (5 + 2) / 3 = 2 groups, 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Absent bytes count as zero bits: the single byte 'M' (77) splits into 19 and 16, giving
    // "TQ==".
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  int pads = 0;
  size_t padStart = 0;
  auto bad = [](size_t at) {
    return fail("illegal base64 data at input byte " + std::to_string(at));
  };
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a quantum of 2 or 3 sextets, and nothing but line breaks follows.
      if (pads == 0) {
        if (have < 2) return bad(i);
        padStart = i;
      }
      pads++;
      if (have + pads > 4) return bad(i);
      continue;
    }
    if (pads > 0) return bad(i);
    int v = kValues[static_cast<unsigned char>(c)];
    if (v < 0) return bad(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  if (have == 0 && pads == 0) return out;
  // A bare leftover is reported at the end of the text, short padding at its first '=': "TQ="
  // fails at byte 2.
  if (have + pads != 4) return bad(pads > 0 ? padStart : text.size());
  // Two sextets carry 12 bits, one byte after dropping 4; three carry 18, two bytes after dropping
  // 2.
  if (have == 2) {
    out += static_cast<char>(acc >> 4);
  } else {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

}  // namespace kelvane
