#include "farmer/accounts/sign_in.h"

#include <chrono>

#include "farmer/accounts/audit.h"
#include "farmer/accounts/login_code.h"
#include "farmer/accounts/tokens.h"
#include "farmer/pages/respond.h"
#include "farmer/queries.h"
#include "http/router.h"

namespace kelvane::farmer::accounts {

namespace {

// How long a spent code is remembered: as long as a code can live.
constexpr auto kSpentLife = std::chrono::minutes(5);

}  // namespace

void SignIn::renderLogin(http::Response& resp, http::Request& req, int status,
                         std::string_view refusal) const {
  wev::Map locals;
  locals.set("configured", d_.ssoConfigured && d_.ssoConfigured());
  locals.set("refused", !refusal.empty());
  locals.set("err", std::string(refusal));
  locals.set("giturl", d_.sessions.selfURL("git"));
  pages::writePageStatus(d_.views, resp, req, status, "login", "sign in", locals);
}

void SignIn::loginHandler(http::Request& req, http::Response& resp) const {
  if (req.method() != "POST") {
    renderLogin(resp, req, 200, "");
    return;
  }
  if (auto st = req.parseForm(); !st) {
    // An answer is already on its way when the body was too large.
    http::httpError(resp, 400, st.error().message());
    return;
  }
  std::string field = req.postFormValue("code");
  auto now = std::chrono::system_clock::now();
  int64_t id = 0;
  std::optional<VerifiedCode> code = parseLoginCode(d_.sessions.key(), field, now);
  if (code) {
    id = code->accountID;
  } else if (auto session = d_.sessions.parseSession(field)) {
    id = *session;
  } else {
    renderLogin(resp, req, 401, kCodeNotLive);
    return;
  }
  auto a = signInAccount(resp, req, id);
  if (!a) return;
  if (code && !spend(resp, req, code->canonical)) return;
  d_.sessions.grantSession(resp, req, *a, "local");
}

void SignIn::loginConfirmHandler(http::Request& req, http::Response& resp) const {
  if (req.method() != "GET") {
    http::httpError(resp, 405, "method not allowed");
    return;
  }
  auto code =
      parseLoginCode(d_.sessions.key(), req.queryValue("code"), std::chrono::system_clock::now());
  if (!code) {
    renderLogin(resp, req, 401, kCodeNotLive);
    return;
  }
  auto a = signInAccount(resp, req, code->accountID);
  if (!a) return;
  if (!spend(resp, req, code->canonical)) return;
  auto first = isFirstLogin(req.context(), *a);
  if (!first) {
    http::httpError(resp, 500, first.error().message());
    return;
  }
  if (*first) {
    welcome(resp, req, *a);
    return;
  }
  d_.sessions.grantSession(resp, req, *a, "local");
}

std::optional<Account> SignIn::signInAccount(http::Response& resp, http::Request& req,
                                             int64_t id) const {
  auto a = findAccount(req.context(), d_.sessions.db(), id);
  if (!a) {
    http::httpError(resp, 500, a.error().message());
    return std::nullopt;
  }
  if (!authorized(*a)) {
    renderLogin(resp, req, 403, kAccountNotActive);
    return std::nullopt;
  }
  return **a;
}

bool SignIn::spend(http::Response& resp, http::Request& req, std::string_view canonical) const {
  auto until = std::chrono::system_clock::now() + kSpentLife;
  auto rows =
      d_.sessions.db().query(req.context(), sql("spend_login_code"), {hashToken(canonical), until});
  if (!rows) {
    http::httpError(resp, 500, wrap("spending login code", rows.error()).message());
    return false;
  }
  if (rows->empty()) {
    renderLogin(resp, req, 401, kCodeUsed);
    return false;
  }
  return true;
}

Result<bool> SignIn::isFirstLogin(const Context& ctx, const Account& a) const {
  auto rows = d_.sessions.db().query(ctx, sql("count_logins"), {a.actor()});
  if (!rows) return fail("counting logins", rows.error());
  int64_t n = 0;
  auto found = rows->scanFirst(n);
  if (!found) return fail("counting logins", found.error());
  return n == 0;
}

void SignIn::welcome(http::Response& resp, http::Request& req, const Account& a) const {
  auto token = createToken(req.context(), d_.sessions.db(), a.ID);
  if (!token) {
    http::httpError(resp, 500, token.error().message());
    return;
  }
  std::vector<wev::Value> seturls;
  std::vector<std::string> lines;
  for (const std::string& slug : d_.slugs ? d_.slugs() : std::vector<std::string>{}) {
    lines.push_back("git remote set-url origin " + d_.sessions.selfURL("git/" + slug + ".git"));
  }
  for (const std::string& line : lines) seturls.push_back(wev::Value(std::string_view(line)));
  d_.sessions.setSessionCookie(resp, a);
  record(req, d_.sessions.db(), {.actor = a.actor(), .action = "login", .target = "local"});
  record(req, d_.sessions.db(), {.actor = a.actor(), .action = "token-issue", .target = a.actor()});
  wev::Map locals;
  locals.set("seturls", std::move(seturls));
  locals.set("setup", "kelvane git setup " + d_.sessions.selfURL("git"));
  locals.set("token", *token);
  // The token is shown this once: no cache keeps the page.
  resp.headers().set("Cache-Control", "no-store");
  pages::writePageStatus(d_.views, resp, req, 200, "welcome", "welcome", locals);
}

}  // namespace kelvane::farmer::accounts
