// Signing in through an outside identity provider: /sso/start sends the browser there with a
// one-time state value (kept in the kelvane_sso_state cookie), and /sso takes it back with a
// code, asks the provider who that is, records or refreshes the person's account and, when the
// account is active, grants a session. Signing in this way never activates anybody: a new
// person's account is born inactive and waits for an operator.
#pragma once

#include <string_view>

#include "farmer/accounts/sessions.h"
#include "http/request.h"
#include "http/response.h"
#include "workos/provider.h"

namespace kelvane::farmer::accounts {

// The answers of the sign-on paths.
inline constexpr std::string_view kSSONotConfigured =
    "no redirect login is configured on this farmer";
inline constexpr std::string_view kSSOBadState = "bad login state; start again at /login";
inline constexpr std::string_view kSSONoCode = "no code";
inline constexpr std::string_view kSSOOtherOrganization = "that login is for another organization";
inline constexpr std::string_view kSSOFailed = "login failed";

class SingleSignOn {
 public:
  // provider is null when single sign-on is off; it must outlive this.
  SingleSignOn(const Sessions& sessions, workos::IdentityProvider* provider)
      : sessions_(sessions), provider_(provider) {}

  bool configured() const { return provider_ != nullptr; }

  // /sso/start, any method: a fresh state in its cookie, and a 303 to the provider.
  void ssoStartHandler(http::Request& req, http::Response& resp) const;
  // /sso?state=…&code=…, any method: the provider's answer. Without a state it goes to the
  // sign-in page; a state that is not the cookie's is 400, a profile of another organisation
  // 403, a provider that fails 502 (the cause stays in the log), an account that is not active
  // 403. The state cookie is cleared by the first callback, good or bad.
  void ssoHandler(http::Request& req, http::Response& resp) const;

 private:
  const Sessions& sessions_;
  workos::IdentityProvider* provider_;
};

}  // namespace kelvane::farmer::accounts
