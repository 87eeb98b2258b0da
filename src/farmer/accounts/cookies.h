// The cookies the farmer writes: Path "/", HttpOnly, SameSite Lax, and Secure exactly when
// FARMER_URL is https. A cookie is cleared by the same name and attributes with an empty value
// and Max-Age 0.
#pragma once

#include <chrono>
#include <string_view>

#include "http/response.h"

namespace kelvane::farmer::accounts {

inline constexpr std::string_view kSessionCookie = "kelvane_session";
inline constexpr std::string_view kReturnCookie = "kelvane_return_to";
inline constexpr std::string_view kSSOStateCookie = "kelvane_sso_state";

// How long a session lasts, and how long the return path and the sign-on state are kept.
inline constexpr std::chrono::seconds kSessionLife = std::chrono::days(28);
inline constexpr std::chrono::seconds kShortCookieLife = std::chrono::minutes(10);

class Cookies {
 public:
  explicit Cookies(bool secure) : secure_(secure) {}
  void set(http::Response& resp, std::string_view name, std::string_view value,
           std::chrono::seconds maxAge) const;
  void clear(http::Response& resp, std::string_view name) const;
  bool secure() const { return secure_; }

 private:
  bool secure_;
};

}  // namespace kelvane::farmer::accounts
