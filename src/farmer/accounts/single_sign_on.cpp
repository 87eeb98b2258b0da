#include "farmer/accounts/single_sign_on.h"

#include "base/digest.h"
#include "farmer/accounts/accounts.h"
#include "farmer/accounts/cookies.h"
#include "farmer/accounts/session_value.h"
#include "farmer/accounts/sign_in.h"
#include "farmer/accounts/tokens.h"
#include "http/router.h"
#include "log/log.h"

namespace kelvane::farmer::accounts {

namespace {

// Bytes of randomness in a state value (twice as many hex characters).
constexpr size_t kStateBytes = 16;

// One log line per refused callback; a successful one leaves the "login" audit event instead.
template <class... Extra>
void logCallback(const http::Request& req, std::string_view outcome, const Extra&... extra) {
  log::printkv(req.context(), "at", "ssoHandler", "outcome", outcome, "referer",
               req.header("Referer"), "user_agent", req.header("User-Agent"), extra...);
}

}  // namespace

void SingleSignOn::ssoStartHandler(http::Request& req, http::Response& resp) const {
  if (!provider_) {
    http::httpError(resp, 503, kSSONotConfigured);
    return;
  }
  auto state = newHex(kStateBytes);
  if (!state) {
    http::httpError(resp, 500, state.error().message());
    return;
  }
  sessions_.cookies().set(resp, kSSOStateCookie, *state, kShortCookieLife);
  http::httpRedirect(req, resp, provider_->authorizationURL(sessions_.selfURL("sso"), *state), 303);
}

void SingleSignOn::ssoHandler(http::Request& req, http::Response& resp) const {
  if (!provider_) {
    http::httpError(resp, 503, kSSONotConfigured);
    return;
  }
  std::string state = req.queryValue("state");
  if (state.empty()) {
    // A stray visit lands on the sign-in page.
    logCallback(req, "no_state");
    http::httpRedirect(req, resp, sessions_.selfURL("login"), 303);
    return;
  }
  // A state is good for one callback, whatever becomes of it.
  std::optional<std::string> kept = req.cookie(kSSOStateCookie);
  sessions_.cookies().clear(resp, kSSOStateCookie);
  if (!kept || kept->empty() || !constantTimeEqual(*kept, state)) {
    logCallback(req, "bad_state");
    http::httpError(resp, 400, kSSOBadState);
    return;
  }
  std::string code = req.queryValue("code");
  if (code.empty()) {
    logCallback(req, "no_code");
    http::httpError(resp, 400, kSSONoCode);
    return;
  }
  auto who = provider_->identify(req.context(), code);
  if (!who) {
    if (is(who.error(), workos::errOtherOrganization)) {
      logCallback(req, "wrong_tenant");
      http::httpError(resp, 403, kSSOOtherOrganization);
      return;
    }
    // The cause is for the log only.
    log::error(req.context(), who.error(), "login");
    http::httpError(resp, 502, kSSOFailed);
    return;
  }
  auto a = upsertAccount(req.context(), sessions_.db(), who->Subject, who->Email, who->Name);
  if (!a) {
    http::httpError(resp, 500, a.error().message());
    return;
  }
  if (!a->authorized()) {
    logCallback(req, "not_active", "email", who->Email);
    http::httpError(resp, 403, kAccountNotActive);
    return;
  }
  sessions_.grantSession(resp, req, *a, provider_->name());
}

}  // namespace kelvane::farmer::accounts
