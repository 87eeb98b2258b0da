/*
 * Builds the browser's sign-in address and trades the returned code for a profile with one form
 * POST. Both use formEncode and append their paths to a base URL that the constructor leaves
 * without trailing slashes. The exchange checks transport, status, JSON and e-mail in that order,
 * and the first failure ends it with its own error. Clients share one connection pool, while each
 * keeps its own credentials and timeout.
 */
#include "workos/client.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/url.h"

namespace kelvane::workos {

namespace {

// Calls to the service share one pool of connections.
std::shared_ptr<httpclient::Pool> sharedPool() {
  static const auto pool = std::make_shared<httpclient::Pool>();
  return pool;
}

std::string formEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  std::string out;
  for (auto [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

// text with every occurrence of secret replaced: an answer that echoes the request (a proxy's
// error page, say) ends up in the log.
std::string hideSecret(std::string_view text, std::string_view secret) {
  std::string out;
  size_t from = 0;
  // An empty secret skips the loop: find would match it at from without advancing, and the loop
  // would not end. With secret "K", "a=K&b=K" becomes "a=[hidden]&b=[hidden]"; the search resumes
  // after each match, and what follows the last one is appended below.
  for (size_t at; !secret.empty() && (at = text.find(secret, from)) != std::string_view::npos;
       from = at + secret.size()) {
    out += text.substr(from, at - from);
    out += "[hidden]";
  }
  out += text.substr(from);
  return out;
}

}  // namespace

std::string Profile::Name() const {
  // The trim also removes the joining space when one name is missing, so "Ada" with no last name
  // gives "Ada".
  std::string full(trimSpace(FirstName + " " + LastName));
  return full.empty() ? Email : full;
}

Client::Client(std::string apiKey, std::string clientID, std::string baseURL,
               std::chrono::nanoseconds timeout)
    : apiKey_(std::move(apiKey)),
      baseURL_(std::move(baseURL)),
      clientID_(std::move(clientID)),
      http_(sharedPool(), timeout > std::chrono::nanoseconds::zero()
                              ? timeout
                              : std::chrono::nanoseconds(std::chrono::seconds(5))) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  // Tested after the slashes are stripped, so a base of "/" also falls back to the default.
  if (baseURL_.empty()) baseURL_ = kDefaultBaseURL;
}

Client NewClient(std::string apiKey, std::string clientID, std::string baseURL,
                 std::chrono::nanoseconds timeout) {
  return Client(std::move(apiKey), std::move(clientID), std::move(baseURL), timeout);
}

std::string Client::AuthorizationURL(std::string_view organization, std::string_view redirectURI,
                                     std::string_view state) const {
  return baseURL_ + "/sso/authorize?" +
         formEncode({{"client_id", clientID_},
                     {"organization", organization},
                     {"redirect_uri", redirectURI},
                     {"response_type", "code"},
                     {"state", state}});
}

Result<Profile> Client::ProfileAndToken(const Context& ctx, std::string_view code) const {
  httpclient::Request req{
      .method = "POST",
      .url = baseURL_ + "/sso/token",
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                  {"Accept", "application/json"}},
      .body = formEncode({{"client_id", clientID_},
                          {"client_secret", apiKey_},
                          {"code", code},
                          {"grant_type", "authorization_code"}}),
      // Enough for any profile; an answer beyond it is not one.
      .maxBody = 1 << 20,
  };
  auto resp = http_.send(ctx, req);
  if (!resp) return fail("workos sso token", resp.error());
  if (resp->status < 200 || resp->status > 299) {
    std::string_view body = resp->body;
    // The key went out form-encoded, so an echo may hold it in that form or as plain text; both
    // are replaced.
    return fail(fmt::format(
        "workos sso token: status {}: {}", resp->status,
        hideSecret(hideSecret(trimSpace(body.substr(0, 4096)), apiKey_), queryEscape(apiKey_))));
  }
  Profile p;
  try {
    auto doc = nlohmann::json::parse(resp->body);
    const auto& prof = doc.at("profile");
    // A missing or null key gives an empty string; a value of another type throws and is reported
    // as a parsing error below.
    auto text = [&prof](const char* key) {
      auto it = prof.find(key);
      return it == prof.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    p.ID = text("id");
    p.Email = text("email");
    p.FirstName = text("first_name");
    p.LastName = text("last_name");
    p.OrganizationID = text("organization_id");
  } catch (const nlohmann::json::exception& e) {
    return fail("parsing workos profile", Error(e.what()));
  }
  if (p.Email.empty()) return fail("workos profile has no email");
  return p;
}

}  // namespace kelvane::workos
