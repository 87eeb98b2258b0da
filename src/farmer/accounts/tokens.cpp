#include "farmer/accounts/tokens.h"

#include <openssl/sha.h>

#include "farmer/queries.h"
#include "log/log.h"

namespace kelvane::farmer::accounts {

std::string hashToken(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::optional<Account> validateToken(const Context& ctx, db::Querier& db, std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto rows = db.query(ctx, sql("update_token_used"), {hashToken(text)});
  if (!rows) {
    log::error(ctx, rows.error(), "validateToken");
    return std::nullopt;
  }
  Account a;
  auto found = rows->scanFirst(a.ID, a.Email, a.Name, a.Active, a.Service);
  if (!found) {
    log::error(ctx, found.error(), "validateToken");
    return std::nullopt;
  }
  if (!*found || !a.authorized()) return std::nullopt;
  return a;
}

}  // namespace kelvane::farmer::accounts
