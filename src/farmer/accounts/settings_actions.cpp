/*
 * Carries out the account and token forms of the settings page. Each handler checks its input,
 * makes one change through the database helpers, writes an audit event if something changed, and
 * then answers. Errors are answered on the spot and followed by a return, so a request gets one
 * answer. The acting account comes from the session and is kept apart from the account acted on,
 * because the audit event names both.
 */
#include "farmer/accounts/settings_actions.h"

#include "base/strconv.h"
#include "base/text.h"
#include "farmer/accounts/audit.h"
#include "farmer/accounts/tokens.h"
#include "farmer/site.h"

namespace kelvane::farmer::accounts {

void setActive(http::Response& resp, http::Request& req, const Sessions& sessions,
               std::string_view idText, bool active) {
  auto id = parseInt(idText);
  if (!id) {
    http::httpError(resp, 400, "bad account id");
    return;
  }
  std::optional<Account> me = sessions.sessionAccountRow(req);
  // Only deactivation is compared with the caller's own id. Without a session account there is
  // nothing to compare, and the change goes on with the actor that actorOf gives for none.
  if (!active && me && me->ID == *id) {
    http::httpError(resp, 409, "you cannot deactivate yourself; ask another operator");
    return;
  }
  auto changed = setAccountActive(req.context(), sessions.db(), *id, active);
  if (!changed) {
    http::httpError(resp, is(changed.error(), errLastOperator) ? 409 : 500,
                    changed.error().message());
    return;
  }
  // An empty result means that no account was changed: nothing is audited, but the browser is
  // still redirected as after a change.
  if (*changed) {
    record(req, sessions.db(),
           {.actor = actorOf(me),
            .action = active ? "account-activate" : "account-deactivate",
            .target = (*changed)->actor()});
  }
  redirect(resp, req, "/settings");
}

void issue(http::Response& resp, http::Request& req, const Sessions& sessions,
           const ShowToken& show, const RefuseForm& refuse) {
  std::optional<Account> me = sessions.sessionAccountRow(req);
  // The holder starts as the caller and is replaced when a service is named. me stays untouched,
  // so the audit event has the operator as actor and the service as target.
  std::optional<Account> holder = me;
  if (std::string service(trimSpace(req.formValue("service"))); !service.empty()) {
    if (auto st = checkServiceName(service); !st) {
      if (refuse) return refuse(st.error().message());
      return http::httpError(resp, 400, st.error().message());
    }
    auto svc = findServiceAccount(req.context(), sessions.db(), service);
    if (!svc) {
      http::httpError(resp, 500, svc.error().message());
      return;
    }
    holder = *svc;
  }
  if (!holder) {
    http::httpError(resp, 403, "no account behind this session");
    return;
  }
  // The page's own first-hour form sends no scope: a token for the command-line client.
  std::string scopeText(trimSpace(req.formValue("scope")));
  // Empty text has to be handled before parseScope, which knows no empty name and would turn the
  // form without a scope into a 400.
  std::optional<TokenScope> scope = scopeText.empty() ? TokenScope::all : parseScope(scopeText);
  if (!scope) {
    http::httpError(resp, 400, "token scope must be git, deploy or all");
    return;
  }
  auto token = createToken(req.context(), sessions.db(), holder->ID, *scope);
  if (!token) {
    http::httpError(resp, 500, token.error().message());
    return;
  }
  record(req, sessions.db(),
         {.actor = actorOf(me), .action = "token-issue", .target = holder->actor()});
  // Set before show runs, since show writes the answer and the header has to go out with it.
  resp.headers().set("Cache-Control", "no-store");
  show(*token, holder->pageName());
}

void revoke(http::Response& resp, http::Request& req, const Sessions& sessions,
            std::string_view idText) {
  auto id = parseInt(idText);
  if (!id) {
    http::httpError(resp, 400, "bad token id");
    return;
  }
  auto holder = revokeToken(req.context(), sessions.db(), *id);
  if (!holder) {
    http::httpError(resp, 500, holder.error().message());
    return;
  }
  // No holder means that no token was revoked by this request, so there is no account to name in
  // an audit event.
  if (*holder) {
    record(req, sessions.db(),
           {.actor = sessions.sessionActor(req),
            .action = "token-revoke",
            .target = (*holder)->actor()});
  }
  redirect(resp, req, "/settings");
}

}  // namespace kelvane::farmer::accounts
