// Dashboard sessions: the signed cookie that names an account for 28 days, granted at the end
// of every sign-in path and ended by logout. Each request looks its account up again, so
// deactivating an account ends its sessions at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "farmer/accounts/accounts.h"
#include "farmer/accounts/cookies.h"
#include "farmer/config.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::accounts {

class Sessions {
 public:
  // key is the session key (sessionKey of SECURE_KEY); base is FARMER_URL, whose scheme decides
  // whether cookies are Secure.
  Sessions(db::Querier& db, WebURL base, std::string key);

  db::Querier& db() const { return db_; }
  const WebURL& base() const { return base_; }
  const std::string& key() const { return key_; }
  const Cookies& cookies() const { return cookies_; }
  // An absolute URL on the farmer for path.
  std::string selfURL(std::string_view path) const;

  // The account id of a session value signed under this farmer's key that is still live.
  std::optional<int64_t> parseSession(std::string_view value) const;
  // The account id of the request's first kelvane_session cookie, if it is a live session.
  std::optional<int64_t> sessionAccount(const http::Request& req) const;
  // The account a guard placed on the request, else the session's account as the database
  // has it (authorized or not). A database failure is logged and gives none.
  std::optional<Account> sessionAccountRow(const http::Request& req) const;
  // The caller's audit actor: e-mail, else name, else "unknown" (also without an account).
  std::string sessionActor(const http::Request& req) const;

  // A session for the account, valid 28 days from now.
  void setSessionCookie(http::Response& resp, const Account& a) const;
  // The end of every sign-in path: the session cookie, the "login" audit event with method as
  // its target, and a 303 to the remembered path (whose cookie is cleared) or "/".
  void grantSession(http::Response& resp, http::Request& req, const Account& a,
                    std::string_view method) const;
  // /logout, any method: clears the session cookie, records "logout" for a known actor, and
  // sends the browser to the sign-in page.
  void logoutHandler(http::Request& req, http::Response& resp) const;

 private:
  db::Querier& db_;
  WebURL base_;
  std::string key_;  // never logged
  Cookies cookies_;
};

// The account a guard (requireLogin, requireAPIToken) placed on the request, or null.
const Account* caller(const http::Request& req);

}  // namespace kelvane::farmer::accounts
