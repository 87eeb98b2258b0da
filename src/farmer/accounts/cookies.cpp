/*
 * Writes and clears cookies through one function, because a browser replaces a stored cookie only
 * when name, domain and path match.
 */
#include "farmer/accounts/cookies.h"

#include "http/cookie.h"

namespace kelvane::farmer::accounts {

void Cookies::set(http::Response& resp, std::string_view name, std::string_view value,
                  std::chrono::seconds maxAge) const {
  http::setCookie(resp.headers(), {.name = std::string(name),
                                   .value = std::string(value),
                                   .path = "/",
                                   .maxAge = maxAge.count(),
                                   .httpOnly = true,
                                   .secure = secure_,
                                   .sameSite = http::SameSite::lax});
}

// The zero Max-Age makes the browser drop the cookie; the empty value alone would leave it stored.
void Cookies::clear(http::Response& resp, std::string_view name) const {
  set(resp, name, "", std::chrono::seconds(0));
}

}  // namespace kelvane::farmer::accounts
