/*
 * Computes SHA-256 and MD5 digests with OpenSSL's one-shot call, prints them as hex, and compares
 * secrets by their SHA-256 digests instead of their own bytes.
 */
#include "base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace kelvane {

namespace {

struct Digest {
  // Sized for the largest digest OpenSSL offers; size tells how many bytes are in use.
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
};

Digest digest(const EVP_MD* md, std::string_view data) {
  Digest d;
  EVP_Digest(data.data(), data.size(), d.bytes, &d.size, md, nullptr);
  return d;
}

std::string hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * d.size);
  for (unsigned int i = 0; i < d.size; i++) {
    out += kHex[d.bytes[i] >> 4];
    out += kHex[d.bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string sha256Hex(std::string_view data) { return hex(digest(EVP_sha256(), data)); }

std::string md5Hex(std::string_view data) { return hex(digest(EVP_md5(), data)); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  Digest da = digest(EVP_sha256(), a), db = digest(EVP_sha256(), b);
  // Both digests have the same length whatever the inputs, so the comparison covers the same
  // number of bytes for each pair.
  return da.size == db.size && CRYPTO_memcmp(da.bytes, db.bytes, da.size) == 0;
}

bool tokenMatches(std::string_view want, std::string_view got) {
  return !want.empty() && constantTimeEqual(want, got);
}

}  // namespace kelvane
