// Identity providers for single sign-on: the real one, the single sign-on service restricted to
// one organisation, and a stand-in for tests, chosen from the environment.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "workos/client.h"

namespace kelvane::workos {

// Who came back from the provider. Subject is the stable external id, with the provider's
// prefix ("workos:<profile id>").
struct Identity {
  std::string Subject;
  std::string Email;
  std::string Name;
};

class IdentityProvider {
 public:
  virtual ~IdentityProvider() = default;
  // Where to send the browser; it comes back at redirectURI with state and a code.
  virtual std::string authorizationURL(std::string_view redirectURI,
                                       std::string_view state) const = 0;
  // Who the code names.
  virtual Result<Identity> identify(const Context& ctx, std::string_view code) = 0;
  // The provider's word, the target of the "login" audit event.
  virtual std::string name() const = 0;
};

// "that login is for another organization"; recognised with is() through its wrapping.
extern const Error errOtherOrganization;

// The single sign-on service; only profiles of org may sign in.
class WorkOSProvider : public IdentityProvider {
 public:
  WorkOSProvider(Client client, std::string org)
      : client_(std::move(client)), org_(std::move(org)) {}
  std::string authorizationURL(std::string_view redirectURI, std::string_view state) const override;
  // The profile's identity; a profile of another organisation is errOtherOrganization,
  // wrapped as "<it> (profile names "<org id>")".
  Result<Identity> identify(const Context& ctx, std::string_view code) override;
  std::string name() const override { return "workos"; }
  const Client& client() const { return client_; }

 private:
  Client client_;
  std::string org_;
};

// The tests' provider: sends the browser straight back with the state, and answers whatever
// the test set. With nothing set it refuses every callback.
class FakeIdp : public IdentityProvider {
 public:
  std::string authorizationURL(std::string_view redirectURI, std::string_view state) const override;
  Result<Identity> identify(const Context& ctx, std::string_view code) override;
  std::string name() const override { return "fake"; }

  // The next identify answers this identity (when err is not set).
  void setNext(Identity next);
  // The next identify fails with this.
  void setErr(std::optional<Error> err);

 private:
  mutable std::mutex mu_;  // guards next_ and err_
  Identity next_;
  std::optional<Error> err_;
};

using Getenv = std::function<std::string(std::string_view)>;

// FAKE_IDP set: a FakeIdp. Else, with WORKOS_CLIENT_ID, WORKOS_API_KEY and WORKOS_ORGANIZATION
// all set, the service (at WORKOS_BASE_URL, or its public address). Otherwise none: single
// sign-on is off.
std::unique_ptr<IdentityProvider> newIdentityProvider(const Getenv& getenv);

}  // namespace kelvane::workos
