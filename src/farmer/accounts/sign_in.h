// Signing in with a login code: the sign-in page at /login (which also takes a code or a
// session value by form post), the link `kelvane login` prints (/login/confirm), and the
// welcome page of an account's very first sign-in, which issues its first token.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "farmer/accounts/accounts.h"
#include "farmer/accounts/sessions.h"
#include "farmer/accounts/sign_in_limit.h"
#include "farmer/render/views.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::accounts {

// The refusals of the sign-in paths, shown on the sign-in page.
inline constexpr std::string_view kCodeNotLive =
    "that code is not a live one; a code lasts five minutes";
inline constexpr std::string_view kAccountNotActive =
    "that account is not active on this kelvane; ask an operator to activate it";
inline constexpr std::string_view kCodeUsed =
    "that code has already been used; run kelvane login again for a new one";

// The largest form the sign-in page takes; a code or a session value is far shorter.
inline constexpr size_t kSignInBodyLimit = 8 * 1024;

class SignIn {
 public:
  struct Deps {
    const Sessions& sessions;
    const render::Views& views;
    // The slugs of the registered repos, by slug: the welcome page's remote lines.
    std::function<std::vector<std::string>()> slugs;
    // Whether single sign-on is configured: the sign-in page offers it.
    std::function<bool()> ssoConfigured;
    // The limit of failed attempts; none takes every attempt.
    SignInLimit* limit = nullptr;
  };
  explicit SignIn(Deps deps) : d_(std::move(deps)) {}

  // /login: a POST signs in with the form field code (a login code, spent, or a session
  // value, not spent); any other method shows the sign-in page. Past the limit of failed
  // attempts of the client's address or the account the code names, an attempt is answered
  // 429 with kTooManySignIns (and so is one on /login/confirm).
  void loginHandler(http::Request& req, http::Response& resp) const;
  // /login/confirm?code=…, GET only: the link `kelvane login` prints. The first sign-in of an
  // account shows the welcome page; a later one ends as every sign-in does.
  void loginConfirmHandler(http::Request& req, http::Response& resp) const;

  // The sign-in page with the given status; refusal, when not empty, is shown on it.
  void renderLogin(http::Response& resp, http::Request& req, int status,
                   std::string_view refusal) const;

 private:
  // Whether the attempt may go on; if not, it is answered 429.
  bool admit(http::Response& resp, http::Request& req, std::string_view account) const;
  // A refused attempt: counted against the client and the account, then the sign-in page.
  void refuse(http::Response& resp, http::Request& req, int status, std::string_view why,
              std::string_view account) const;
  // Records the code as used (its canonical spelling); false when it had been used before or
  // the database failed, the answer then already written.
  bool spend(http::Response& resp, http::Request& req, std::string_view canonical,
             int64_t account) const;
  // The account the code or session names, when it may sign in; otherwise the refusal (or
  // the database failure) is already answered.
  std::optional<Account> signInAccount(http::Response& resp, http::Request& req, int64_t id) const;
  // No "login" event names the account's actor yet.
  Result<bool> isFirstLogin(const Context& ctx, const Account& a) const;
  // Issues the account's first token, starts its session and shows both.
  void welcome(http::Response& resp, http::Request& req, const Account& a) const;

  Deps d_;
};

}  // namespace kelvane::farmer::accounts
