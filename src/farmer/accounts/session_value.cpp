/*
 * Derives the signing key and uses it to sign and check session values that carry their own
 * account and expiry. Parsing recomputes the signature over the payload and reads the numbers only
 * once it matches. Login codes share the key and the expiry test.
 */
#include "farmer/accounts/session_value.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "base/base64.h"
#include "base/digest.h"
#include "base/strconv.h"

namespace kelvane::farmer::accounts {

namespace {

// Mixed into the session key so that it serves sessions and login codes alone.
constexpr std::string_view kKeyLabel = "kelvane-session1";
static_assert(kKeyLabel.size() == 16);

}  // namespace

std::string sessionKey(std::string_view secureKey) {
  if (secureKey.empty()) return {};
  std::string material = std::string(kKeyLabel) + std::string(secureKey);
  std::string key(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(),
         reinterpret_cast<unsigned char*>(key.data()));
  // The buffer holds SECURE_KEY in clear; this call is not optimised away as a plain memset could
  // be.
  OPENSSL_cleanse(material.data(), material.size());
  return key;
}

std::string signature(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string signSession(std::string_view key, int64_t accountID, TimePoint expiry) {
  std::string payload = std::to_string(accountID) + ":" + std::to_string(unixSeconds(expiry));
  return payload + "." + signature(key, payload);
}

std::optional<int64_t> parseSession(std::string_view key, std::string_view value, TimePoint now) {
  if (key.empty()) return std::nullopt;
  size_t dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // The payload is taken as the exact bytes received, so a respelled number such as "007" for 7
  // fails the signature.
  std::string_view payload = value.substr(0, dot);
  if (!constantTimeEqual(signature(key, payload), value.substr(dot + 1))) return std::nullopt;
  size_t colon = payload.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto id = parseInt(payload.substr(0, colon));
  auto expiry = parseInt(payload.substr(colon + 1));
  if (!id || !expiry) return std::nullopt;
  if (pastSecond(now, *expiry)) return std::nullopt;
  return *id;
}

bool pastSecond(TimePoint now, int64_t second) {
  int64_t s = unixSeconds(now);
  // Seconds are compared first because converting a far-off second to the clock's finer unit could
  // overflow. With second 100, a time of 100.0 is not past, while 100.5 reaches the last line and
  // is.
  if (s != second) return s > second;
  return now.time_since_epoch() > std::chrono::seconds(s);
}

}  // namespace kelvane::farmer::accounts
