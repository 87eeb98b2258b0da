/*
 * Turns a callback's code into an Identity, either through the service's client with an
 * organization check or from what a test has set. newIdentityProvider chooses between the two from
 * the environment and may return null, which callers must handle.
 */
#include "workos/provider.h"

#include "base/text.h"

namespace kelvane::workos {

const Error errOtherOrganization("that login is for another organization");

std::string WorkOSProvider::authorizationURL(std::string_view redirectURI,
                                             std::string_view state) const {
  return client_.AuthorizationURL(org_, redirectURI, state);
}

Result<Identity> WorkOSProvider::identify(const Context& ctx, std::string_view code) {
  auto p = client_.ProfileAndToken(ctx, code);
  if (!p) return fail(p.error());
  // The authorization URL only asks for org_, so the answer is compared as well; a profile that
  // names no organization has an empty ID here and is refused when org_ is set.
  if (p->OrganizationID != org_) {
    return fail(Error(fmt::format("{} (profile names {})", errOtherOrganization.message(),
                                  quote(p->OrganizationID)),
                      errOtherOrganization));
  }
  return Identity{.Subject = "workos:" + p->ID, .Email = p->Email, .Name = p->Name()};
}

std::string FakeIdp::authorizationURL(std::string_view redirectURI, std::string_view state) const {
  return std::string(redirectURI) + "?state=" + std::string(state);
}

Result<Identity> FakeIdp::identify(const Context&, std::string_view) {
  std::lock_guard lock(mu_);
  // The error outranks the identity and neither is cleared by being read, so a test must pass
  // nullopt to setErr to get identities again.
  if (err_) return fail(*err_);
  if (next_.Subject.empty()) return fail("fake idp: no identity set");
  return next_;
}

void FakeIdp::setNext(Identity next) {
  std::lock_guard lock(mu_);
  next_ = std::move(next);
}

void FakeIdp::setErr(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

std::unique_ptr<IdentityProvider> newIdentityProvider(const Getenv& getenv) {
  if (!getenv("FAKE_IDP").empty()) return std::make_unique<FakeIdp>();
  std::string clientID = getenv("WORKOS_CLIENT_ID"), apiKey = getenv("WORKOS_API_KEY"),
              org = getenv("WORKOS_ORGANIZATION");
  if (clientID.empty() || apiKey.empty() || org.empty()) return nullptr;
  // An empty WORKOS_BASE_URL and the zero timeout select the Client's defaults, the public address
  // and 5 seconds.
  return std::make_unique<WorkOSProvider>(
      NewClient(std::move(apiKey), std::move(clientID), getenv("WORKOS_BASE_URL"),
                std::chrono::nanoseconds::zero()),
      std::move(org));
}

}  // namespace kelvane::workos
