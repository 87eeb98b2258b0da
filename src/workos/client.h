// The single sign-on service's client: where to send the browser, and the exchange of the code
// it comes back with for the person's profile. Nothing else of the service's API is used.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"

namespace kelvane::workos {

// The service's public API.
inline constexpr std::string_view kDefaultBaseURL = "https://api.workos.com";

struct Profile {
  std::string ID;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string OrganizationID;

  // First and last name, trimmed; the e-mail when that is empty.
  std::string Name() const;
};

class Client {
 public:
  // baseURL "" means kDefaultBaseURL (trailing slashes are dropped); a timeout of zero or less
  // means 5 seconds, for each call as a whole.
  Client(std::string apiKey, std::string clientID, std::string baseURL,
         std::chrono::nanoseconds timeout);

  const std::string& baseURL() const { return baseURL_; }
  // The limit on each call.
  std::chrono::nanoseconds timeout() const { return http_.timeout(); }

  // baseURL/sso/authorize with client_id, organization, redirect_uri, response_type=code and
  // state, in that (sorted) order.
  std::string AuthorizationURL(std::string_view organization, std::string_view redirectURI,
                               std::string_view state) const;

  // Exchanges an authorization code for the profile it names. Errors: "workos sso token:
  // <cause>" (transport), "workos sso token: status <n>: <body, at most 4 KiB>", "parsing
  // workos profile: <cause>", "workos profile has no email". The API key never appears in
  // them, not even when the answer echoes the request.
  Result<Profile> ProfileAndToken(const Context& ctx, std::string_view code) const;

 private:
  std::string apiKey_;  // never logged
  std::string baseURL_;
  std::string clientID_;
  httpclient::Client http_;
};

Client NewClient(std::string apiKey, std::string clientID, std::string baseURL,
                 std::chrono::nanoseconds timeout);

}  // namespace kelvane::workos
