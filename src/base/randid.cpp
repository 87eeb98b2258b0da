/*
 * Draws bytes from OpenSSL's generator and spells each as two hex digits, high half first, so 0xAF
 * becomes "af". Zero bytes give an empty string without touching the generator.
 */
#include "base/randid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace kelvane {

Result<std::string> randomHex(size_t n) {
  // Keeps the cast to int below from overflowing.
  if (n > INT_MAX / 2) return fail("random id too long");
  std::vector<unsigned char> bytes(n);
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail(std::string("reading random bytes: ") + buf);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace kelvane
