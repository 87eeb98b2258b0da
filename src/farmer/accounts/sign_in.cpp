/*
 * Signs people in with a short-lived code, typed into a form or carried by a link. An attempt
 * passes the limit first, then the code is parsed, the account checked and the code spent, and it
 * ends in a session or in the first-time page. A helper that returns false or no account has
 * already written the answer, so its caller must return without writing more. Refused attempts
 * feed the same limit that is asked at the start. Used codes are kept in the database and failures
 * in the limit, not in this class.
 */
#include "farmer/accounts/sign_in.h"

#include <chrono>

#include "core/changeid.h"
#include "farmer/accounts/audit.h"
#include "farmer/accounts/login_code.h"
#include "farmer/accounts/tokens.h"
#include "farmer/queries.h"
#include "farmer/render/respond.h"
#include "farmer/wrappers.h"
#include "http/router.h"

namespace kelvane::farmer::accounts {

namespace {

// How long a spent code is remembered: as long as a code can live.
constexpr auto kSpentLife = std::chrono::minutes(5);

// The client's address as withOrigin found it, else the peer's.
std::string clientAddress(const http::Request& req) {
  // An empty Location counts as not found, so that such requests are not all counted under one
  // empty address.
  if (const AuditContext* a = req.value<AuditContext>(); a && !a->Location.empty()) {
    return a->Location;
  }
  const std::string& peer = req.remoteAddr();
  // Cuts the port at the last colon, so a bracketed IPv6 host keeps its own colons. Without a
  // colon rfind gives npos and the whole text stays.
  return peer.substr(0, peer.rfind(':'));
}

// The account a code or a session value names, verified or not, as decimal text; "" when it
// names none. Guessing at one account's codes is limited even from many addresses.
std::string claimedAccount(std::string_view field) {
  // A colon marks a session value, whose id stands before it: "42:" and anything after gives "42".
  // At most 19 digits are taken, the length of the largest int64_t. Nothing is verified here, so
  // the result may serve only as a key for the limit.
  if (size_t colon = field.find(':'); colon != std::string_view::npos) {
    std::string_view id = field.substr(0, colon);
    bool digits = !id.empty() && id.size() <= 19;
    for (char c : id) digits = digits && c >= '0' && c <= '9';
    return digits ? std::string(id) : "";
  }
  // Without a dash the whole field is decoded. The id is returned in decimal so that it gives the
  // same key as the std::to_string(id) that signInAccount and spend pass to refuse.
  auto id = core::decodeCrock32(field.substr(0, field.find('-')));
  return id ? std::to_string(*id) : "";
}

}  // namespace

// Runs before the code is looked at, so even a correct code is turned away while the address or
// the account is over the limit. Without a limit object every attempt goes on.
bool SignIn::admit(http::Response& resp, http::Request& req, std::string_view account) const {
  if (!d_.limit || d_.limit->allow(clientAddress(req), account)) return true;
  resp.headers().set("Retry-After", "60");
  renderLogin(resp, req, 429, kTooManySignIns);
  return false;
}

void SignIn::refuse(http::Response& resp, http::Request& req, int status, std::string_view why,
                    std::string_view account) const {
  if (d_.limit) d_.limit->failed(clientAddress(req), account);
  renderLogin(resp, req, status, why);
}

void SignIn::renderLogin(http::Response& resp, http::Request& req, int status,
                         std::string_view refusal) const {
  wev::Map locals;
  // ssoConfigured may be left unset in Deps; calling an empty std::function would throw, so it is
  // tested first and counts as not configured.
  locals.set("configured", d_.ssoConfigured && d_.ssoConfigured());
  locals.set("refused", !refusal.empty());
  locals.set("err", std::string(refusal));
  locals.set("giturl", d_.sessions.selfURL("git"));
  render::writePageStatus(d_.views, resp, req, status, "login", "sign in", locals);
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
  // Taken from the raw field before any check, so a wrong code still counts against the account it
  // claims to be for.
  const std::string claimed = claimedAccount(field);
  if (!admit(resp, req, claimed)) return;
  auto now = std::chrono::system_clock::now();
  int64_t id = 0;
  std::optional<VerifiedCode> code = parseLoginCode(d_.sessions.key(), field, now);
  if (code) {
    id = code->accountID;
  } else if (auto session = d_.sessions.parseSession(field)) {
    id = *session;
  } else {
    refuse(resp, req, 401, kCodeNotLive, claimed);
    return;
  }
  // The account is checked before the code is spent, so an inactive account does not use up its
  // code and can try it again after activation, while it lives.
  auto a = signInAccount(resp, req, id);
  if (!a) return;
  // code is empty when a session value was given; that value is not spent and stays usable until
  // it expires.
  if (code && !spend(resp, req, code->canonical, id)) return;
  d_.sessions.grantSession(resp, req, *a, "local");
}

void SignIn::loginConfirmHandler(http::Request& req, http::Response& resp) const {
  if (req.method() != "GET") {
    http::httpError(resp, 405, "method not allowed");
    return;
  }
  const std::string field = req.queryValue("code");
  const std::string claimed = claimedAccount(field);
  if (!admit(resp, req, claimed)) return;
  auto code = parseLoginCode(d_.sessions.key(), field, std::chrono::system_clock::now());
  if (!code) {
    refuse(resp, req, 401, kCodeNotLive, claimed);
    return;
  }
  auto a = signInAccount(resp, req, code->accountID);
  if (!a) return;
  if (!spend(resp, req, code->canonical, code->accountID)) return;
  // Must be asked before grantSession or welcome records the "login" event; asked afterwards, the
  // count would include this sign-in and no account would look new.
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
  // findAccount succeeds with an empty optional when there is no such account. authorized is given
  // that optional and has to refuse it, because the return below dereferences it.
  if (!authorized(*a)) {
    refuse(resp, req, 403, kAccountNotActive, std::to_string(id));
    return std::nullopt;
  }
  return **a;
}

bool SignIn::spend(http::Response& resp, http::Request& req, std::string_view canonical,
                   int64_t account) const {
  // A code lives five minutes at most, so a record kept five minutes from its use outlasts it, and
  // a later attempt fails on expiry instead.
  auto until = std::chrono::system_clock::now() + kSpentLife;
  auto rows =
      d_.sessions.db().query(req.context(), sql("spend_login_code"), {hashToken(canonical), until});
  if (!rows) {
    http::httpError(resp, 500, wrap("spending login code", rows.error()).message());
    return false;
  }
  // The query reports a first use by returning a row; no row is taken to mean that the code was
  // spent before.
  if (rows->empty()) {
    refuse(resp, req, 401, kCodeUsed, std::to_string(account));
    return false;
  }
  return true;
}

Result<bool> SignIn::isFirstLogin(const Context& ctx, const Account& a) const {
  // Counts by actor text, not by account id, so the audit events written at sign-in must use the
  // same actor() for this to find them.
  auto rows = d_.sessions.db().query(ctx, sql("count_logins"), {a.actor()});
  if (!rows) return fail("counting logins", rows.error());
  int64_t n = 0;
  auto found = rows->scanFirst(n);
  if (!found) return fail("counting logins", found.error());
  return n == 0;
}

void SignIn::welcome(http::Response& resp, http::Request& req, const Account& a) const {
  // The token comes first: if it fails, neither the session cookie nor an audit event has been
  // written.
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
  // A second loop, because the views point into lines: while lines was still growing, a
  // reallocation could have moved the strings under them.
  for (const std::string& line : lines) seturls.push_back(wev::Value(std::string_view(line)));
  d_.sessions.setSessionCookie(resp, a);
  // This path bypasses grantSession, so it sets the cookie and records "login" itself. Without
  // this event the next sign-in would be taken for the first again and issue another token.
  record(req, d_.sessions.db(), {.actor = a.actor(), .action = "login", .target = "local"});
  record(req, d_.sessions.db(), {.actor = a.actor(), .action = "token-issue", .target = a.actor()});
  wev::Map locals;
  locals.set("seturls", std::move(seturls));
  locals.set("setup", "kelvane git setup " + d_.sessions.selfURL("git"));
  locals.set("token", *token);
  // The token is shown this once: no cache keeps the page.
  resp.headers().set("Cache-Control", "no-store");
  render::writePageStatus(d_.views, resp, req, 200, "welcome", "welcome", locals);
}

}  // namespace kelvane::farmer::accounts
