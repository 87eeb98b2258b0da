/*
 * Ties a signed cookie value to an account, in both directions. Reading goes from the cookie
 * through the signature and expiry check to a database lookup, which is skipped when a guard has
 * already put an account on the request. Writing signs the account id and its expiry under the
 * same key that reading checks. Sign-in ends in a cookie, an audit event and a redirect; logout
 * must work out its actor from the request before it answers.
 */
#include "farmer/accounts/sessions.h"

#include <chrono>

#include "farmer/accounts/audit.h"
#include "farmer/accounts/return_to.h"
#include "farmer/accounts/session_value.h"
#include "farmer/site.h"
#include "http/router.h"
#include "log/log.h"

namespace kelvane::farmer::accounts {

// cookies_ reads base_, not the parameter, which has been moved from by then. This works because
// base_ is declared before cookies_ in the class; keep that order.
Sessions::Sessions(db::Querier& db, WebURL base, std::string key)
    : db_(db), base_(std::move(base)), key_(std::move(key)), cookies_(base_.scheme == "https") {}

std::string Sessions::selfURL(std::string_view path) const { return farmer::selfURL(base_, path); }

std::optional<int64_t> Sessions::parseSession(std::string_view value) const {
  return accounts::parseSession(key_, value, std::chrono::system_clock::now());
}

std::optional<int64_t> Sessions::sessionAccount(const http::Request& req) const {
  auto value = req.cookie(kSessionCookie);
  if (!value) return std::nullopt;
  return parseSession(*value);
}

std::optional<Account> Sessions::sessionAccountRow(const http::Request& req) const {
  if (const Account* a = caller(req)) return *a;
  auto id = sessionAccount(req);
  if (!id) return std::nullopt;
  auto a = findAccount(req.context(), db_, *id);
  if (!a) {
    log::error(req.context(), a.error(), "findAccount");
    return std::nullopt;
  }
  return *a;
}

std::string Sessions::sessionActor(const http::Request& req) const {
  return actorOf(sessionAccountRow(req));
}

void Sessions::setSessionCookie(http::Response& resp, const Account& a) const {
  // The same lifetime goes into the signed value and into the cookie, so a browser that keeps the
  // cookie too long still holds an expired value.
  auto expiry = std::chrono::system_clock::now() + kSessionLife;
  cookies_.set(resp, kSessionCookie, signSession(key_, a.ID, expiry), kSessionLife);
}

void Sessions::grantSession(http::Response& resp, http::Request& req, const Account& a,
                            std::string_view method) const {
  setSessionCookie(resp, a);
  record(req, db_, {.actor = a.actor(), .action = "login", .target = std::string(method)});
  std::string to = "/";
  if (auto back = req.cookie(kReturnCookie)) {
    cookies_.clear(resp, kReturnCookie);
    // A remembered path that returnTo turns into an empty string leaves "/" in place, though its
    // cookie is cleared all the same.
    if (std::string path = returnTo(*back); !path.empty()) to = std::move(path);
  }
  http::httpRedirect(req, resp, to, 303);
}

void Sessions::logoutHandler(http::Request& req, http::Response& resp) const {
  std::string actor = sessionActor(req);
  cookies_.clear(resp, kSessionCookie);
  // sessionActor gives "unknown" when no account is found, so a logout without a live session
  // clears the cookie but leaves no audit event.
  if (actor != "unknown") record(req, db_, {.actor = actor, .action = "logout"});
  http::httpRedirect(req, resp, selfURL("login"), 303);
}

const Account* caller(const http::Request& req) { return req.value<Account>(); }

}  // namespace kelvane::farmer::accounts
