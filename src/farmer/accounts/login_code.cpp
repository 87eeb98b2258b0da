/*
 * Packs account, expiry and a random nonce into a typed code with a truncated HMAC, and checks
 * such codes without any stored state. Signing and parsing compute the tag over the decimal
 * numbers, not over the code's spelling, which is why differently typed forms of one code all
 * verify. Parsing ends by spelling the numbers again, giving callers one form to compare.
 */
#include "farmer/accounts/login_code.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "base/digest.h"
#include "core/changeid.h"
#include "farmer/accounts/session_value.h"

namespace kelvane::farmer::accounts {

namespace {

// The first 8 bytes of the HMAC of "id:expiry:nonce", big-endian.
std::array<unsigned char, 8> tagBytes(std::string_view key, uint64_t id, uint64_t expiry,
                                      uint64_t nonce) {
  // The colons keep the numbers apart: 1 and 23 would otherwise sign the same text as 12 and 3.
  std::string text =
      std::to_string(id) + ":" + std::to_string(expiry) + ":" + std::to_string(nonce);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  std::array<unsigned char, 8> out;
  std::copy(mac, mac + 8, out.begin());
  return out;
}

uint64_t bigEndian(const std::array<unsigned char, 8>& b) {
  uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

std::string codeText(uint64_t id, uint64_t expiry, uint64_t nonce, uint64_t tag) {
  return core::encodeCrock32(id) + "-" + core::encodeCrock32(expiry) + "-" +
         core::encodeCrock32(nonce) + "-" + core::encodeCrock32(tag);
}

}  // namespace

Result<std::string> signLoginCode(std::string_view key, int64_t accountID, TimePoint expiry) {
  unsigned char raw[2];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("reading random bytes for a login code");
  // Bytes 0x01 and 0x02 give nonce 258; it makes two codes for the same account and second differ
  // in most cases.
  uint64_t nonce = uint64_t(raw[0]) << 8 | raw[1];
  auto id = static_cast<uint64_t>(accountID);
  auto exp = static_cast<uint64_t>(unixSeconds(expiry));
  return codeText(id, exp, nonce, bigEndian(tagBytes(key, id, exp, nonce)));
}

std::optional<VerifiedCode> parseLoginCode(std::string_view key, std::string_view code,
                                           TimePoint now) {
  if (key.empty()) return std::nullopt;
  uint64_t n[4];
  size_t parts = 0;
  while (true) {
    size_t dash = code.find('-');
    // Reached with four numbers already read only when a fourth dash followed, so a fifth part is
    // refused before it could overrun the array.
    if (parts == 4) return std::nullopt;
    auto v = core::decodeCrock32(code.substr(0, dash));
    if (!v) return std::nullopt;
    n[parts++] = *v;
    if (dash == std::string_view::npos) break;
    code.remove_prefix(dash + 1);
  }
  if (parts != 4) return std::nullopt;
  std::array<unsigned char, 8> want = tagBytes(key, n[0], n[1], n[2]), got;
  // Undoes bigEndian: index 7 takes the lowest byte with shift 0, index 0 the highest with shift
  // 56.
  for (int i = 7; i >= 0; i--) {
    got[i] = static_cast<unsigned char>(n[3] >> (8 * (7 - i)));
  }
  auto bytes = [](const std::array<unsigned char, 8>& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  if (!constantTimeEqual(bytes(want), bytes(got))) return std::nullopt;
  // Ids and times of the farmer are signed 64-bit numbers.
  if (n[0] > uint64_t(INT64_MAX) || n[1] > uint64_t(INT64_MAX)) return std::nullopt;
  if (pastSecond(now, static_cast<int64_t>(n[1]))) return std::nullopt;
  // Codes starting "a-" and "0A-" both decode to account 10 and both come out starting "A-".
  return VerifiedCode{static_cast<int64_t>(n[0]), codeText(n[0], n[1], n[2], n[3])};
}

}  // namespace kelvane::farmer::accounts
