// The request guards of the route table: the session guard of dashboard pages, the same-origin
// guard of writes, and the token guard of the JSON API. When the database cannot answer, a
// guard answers 5xx, never a refusal.
#pragma once

#include "db/pool.h"
#include "farmer/accounts/sessions.h"
#include "farmer/config.h"
#include "http/request.h"
#include "http/server.h"

namespace kelvane::farmer::accounts {

// Whether the request comes from the farmer's own pages: Sec-Fetch-Site "same-origin" or
// "none" when the browser sent one, else an Origin with base's scheme and host.
bool sameOrigin(const http::Request& req, const WebURL& base);

// GET, HEAD and OPTIONS pass; other methods only from the same origin, else 403 "cross-origin
// write refused".
http::Handler requireSameOrigin(const WebURL& base, http::Handler next);

// Passes requests whose session names an authorized account, placing it on the request.
// Others go to the sign-in page (the path remembered), or get 401 "session expired" for an
// event stream, which cannot follow a redirect.
http::Handler requireLogin(const Sessions& sessions, http::Handler next);

// Passes requests with "Authorization: Bearer <token>" of an authorized holder, placing the
// holder on the request; 401 "unauthorized" otherwise (with a Bearer challenge when the
// header is missing or of another scheme). A token whose scope does not cover the path gets
// 403 with the scope's refusal.
http::Handler requireAPIToken(db::Querier& db, http::Handler next);

}  // namespace kelvane::farmer::accounts
