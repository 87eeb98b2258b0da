// What operators do to accounts and tokens from the settings page: activate and deactivate
// people, issue a token (for themselves or a service) and revoke one. The page dispatches its
// form posts here; the caller is the session's account.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "farmer/accounts/sessions.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::accounts {

// "activate" and "deactivate" (form field id): 400 "bad account id", 409 for deactivating
// oneself or the last active operator, 500 for a database failure; otherwise the change is
// audited (when there was one) and the answer is a redirect to /settings.
void setActive(http::Response& resp, http::Request& req, const Sessions& sessions,
               std::string_view idText, bool active);

// Shows a token issued this once, with its holder's display name; the settings page renders
// it. The answer must not be stored by any cache.
using ShowToken = std::function<void(const std::string& token, const std::string& holder)>;

// Answers a form the operator can fix with its reason (the settings page shows it, 400).
using RefuseForm = std::function<void(std::string_view why)>;

// "create token": a token for the session's account, or for the service named in the form
// field service (made on first use), with the scope of the form field scope (git, deploy, or
// all when empty). A service name checkServiceName refuses goes to refuse (400 with its text
// when there is none); 403 "no account behind this session", 400 for another scope, 500 for a
// failure; otherwise audited ("token-issue") and shown through show, the holder marked
// "(service)" for a service.
void issue(http::Response& resp, http::Request& req, const Sessions& sessions,
           const ShowToken& show, const RefuseForm& refuse = {});

// "revoke" (form field id): 400 "bad token id", 500 for a failure; a revocation is audited,
// and the answer is a redirect to /settings either way.
void revoke(http::Response& resp, http::Request& req, const Sessions& sessions,
            std::string_view idText);

}  // namespace kelvane::farmer::accounts
