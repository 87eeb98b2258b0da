/*
 * Checks how a login provider is picked from environment settings, then how the real and the fake
 * provider turn a login code into an identity. The selection cases feed a map-backed lookup to the
 * factory, so the process environment is never read. The real provider runs against a local fake
 * service: a test scripts an answer under a code, then passes that code to identify and inspects
 * the identity or error. The fake provider needs no service, and its answers come from what the
 * test last set on it.
 */
#include "workos/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "fake_service.h"

namespace kelvane::workos {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::kAPIKey;
using testing::kClientID;
using testing::kOrg;
using testing::profileAnswer;

// Builds a lookup that owns its map, so it can outlive the caller's copy. A missing name gives an
// empty string, which makes unset and set-to-empty look the same to the factory. The transparent
// std::less<> lets find take a string_view without building a string.
Getenv envOf(std::map<std::string, std::string, std::less<>> m) {
  return [m = std::move(m)](std::string_view name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(NewIdentityProvider, TheEnvironmentChoosesTheProvider) {
  const std::map<std::string, std::string, std::less<>> all = {
      {"WORKOS_CLIENT_ID", "client"}, {"WORKOS_API_KEY", "key"}, {"WORKOS_ORGANIZATION", "org"}};
  auto without = [&](std::string_view name) {
    auto m = all;
    // The name must be in the map, because erasing the end iterator is undefined.
    m.erase(m.find(name));
    return m;
  };
  auto with = [&](std::string_view name, std::string value) {
    auto m = all;
    m[std::string(name)] = std::move(value);
    return m;
  };
  struct Case {
    std::string what;
    std::map<std::string, std::string, std::less<>> env;
    std::string want;  // the provider's name, "" for none
  };
  const Case cases[] = {
      {"nothing set", {}, ""},
      {"all three", all, "workos"},
      {"no client id", without("WORKOS_CLIENT_ID"), ""},
      {"no API key", without("WORKOS_API_KEY"), ""},
      {"no organisation", without("WORKOS_ORGANIZATION"), ""},
      {"an empty organisation", with("WORKOS_ORGANIZATION", ""), ""},
      {"the test double alone", {{"FAKE_IDP", "1"}}, "fake"},
      {"the test double wins over all three", with("FAKE_IDP", "yes"), "fake"},
      {"an empty FAKE_IDP is unset", with("FAKE_IDP", ""), "workos"},
  };
  for (const auto& c : cases) {
    auto p = newIdentityProvider(envOf(c.env));
    // A null provider is compared as "", so the expected name also covers the cases where no
    // provider is made.
    EXPECT_EQ(p ? p->name() : "", c.want) << c.what;
  }

  auto p = newIdentityProvider(envOf(with("WORKOS_BASE_URL", "http://127.0.0.1:9/")));
  auto* w = dynamic_cast<WorkOSProvider*>(p.get());
  // The cast gives null for no provider or one of another type, so the test must stop here before
  // w is dereferenced.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->client().baseURL(), "http://127.0.0.1:9");
  EXPECT_EQ(w->client().timeout(), 5s);
  // Replacing p lets go of the provider w points at, so w must not be used below. With no base URL
  // set, the default applies.
  p = newIdentityProvider(envOf(all));
  EXPECT_EQ(dynamic_cast<WorkOSProvider*>(p.get())->client().baseURL(), kDefaultBaseURL);
}

class WorkOSProviderTest : public ::testing::Test {
 protected:
  // Must stay declared before provider_, whose initializer calls service_.baseURL(); members are
  // built in declaration order and destroyed in reverse.
  FakeService service_;
  WorkOSProvider provider_{
      NewClient(std::string(kAPIKey), std::string(kClientID), service_.baseURL(), 0s),
      std::string(kOrg)};
};

TEST_F(WorkOSProviderTest, SendsTheBrowserToTheServiceForTheOrganisation) {
  // The whole string is compared, so parameter order and escaping both count: in the redirect
  // address ":" becomes %3A and "/" becomes %2F.
  EXPECT_EQ(provider_.authorizationURL("http://kelvane.test/sso", "abc"),
            service_.baseURL() +
                "/sso/authorize?client_id=client_01TEST&organization=org_01OURS"
                "&redirect_uri=http%3A%2F%2Fkelvane.test%2Fsso&response_type=code&state=abc");
}

TEST_F(WorkOSProviderTest, IdentifiesPeopleOfTheOrganisationOnly) {
  // The first argument is the login code that identify must be given to receive this answer.
  // Leaving out the last argument of profileAnswer yields a profile in the accepted organisation.
  service_.answer("ours", {200, profileAnswer("prof_01ANN", "ann@example.com", "Ann", "Lee")});
  service_.answer("unnamed", {200, profileAnswer("prof_01BO", "bo@example.com", " ", "")});
  service_.answer("theirs",
                  {200, profileAnswer("prof_01EVE", "eve@example.com", "Eve", "", "org_01THEIRS")});
  service_.answer("no organisation",
                  {200, profileAnswer("prof_01NIL", "nil@example.com", "Nil", "", "")});

  auto who = provider_.identify(Context::background(), "ours");
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->Subject, "workos:prof_01ANN");
  EXPECT_EQ(who->Email, "ann@example.com");
  EXPECT_EQ(who->Name, "Ann Lee");
  who = provider_.identify(Context::background(), "unnamed");
  ASSERT_TRUE(who) << who.error().message();
  // A first name of " " and an empty last name leave nothing to show, so the email address stands
  // in as the name.
  EXPECT_EQ(who->Name, "bo@example.com");

  who = provider_.identify(Context::background(), "theirs");
  ASSERT_FALSE(who);
  EXPECT_TRUE(is(who.error(), errOtherOrganization));
  // The error carries the organisation from the profile in its text yet still matches
  // errOtherOrganization through is, so callers can test the kind without parsing the message.
  EXPECT_EQ(who.error().message(),
            "that login is for another organization (profile names \"org_01THEIRS\")");
  // A profile with no organisation is refused just like one from a different organisation.
  who = provider_.identify(Context::background(), "no organisation");
  ASSERT_FALSE(who);
  EXPECT_TRUE(is(who.error(), errOtherOrganization));
  EXPECT_EQ(who.error().message(), "that login is for another organization (profile names \"\")");

  // The service's own refusal is not the other-organisation one.
  who = provider_.identify(Context::background(), "unknown");
  ASSERT_FALSE(who);
  EXPECT_FALSE(is(who.error(), errOtherOrganization));
  // No answer was scripted for this code, so the fake service refuses it with status 400. Only the
  // start of the message is fixed here; the text after it may vary.
  EXPECT_THAT(who.error().message(), ::testing::StartsWith("workos sso token: status 400: "));
}

TEST(FakeIdp, AnswersWhatTheTestSetAndNothingElse) {
  FakeIdp idp;
  // The address leads straight back to the redirect target with the state attached, with no login
  // page between.
  EXPECT_EQ(idp.authorizationURL("http://kelvane.test/sso", "abc"),
            "http://kelvane.test/sso?state=abc");
  auto who = idp.identify(Context::background(), "any");
  ASSERT_FALSE(who);
  EXPECT_EQ(who.error().message(), "fake idp: no identity set");

  // Setting an identity without a subject is accepted, but identify then fails.
  idp.setNext({.Subject = "", .Email = "ann@example.com", .Name = "Ann"});
  EXPECT_FALSE(idp.identify(Context::background(), "any")) << "an identity needs a subject";
  idp.setNext({.Subject = "fake:ann", .Email = "ann@example.com", .Name = "Ann"});
  who = idp.identify(Context::background(), "any");
  ASSERT_TRUE(who);
  EXPECT_EQ(who->Subject, "fake:ann");

  // A set error takes precedence over the identity stored above.
  idp.setErr(errOtherOrganization);
  who = idp.identify(Context::background(), "any");
  ASSERT_FALSE(who);
  EXPECT_TRUE(is(who.error(), errOtherOrganization));
  // Clearing the error brings back the identity set earlier: neither the error nor the previous
  // identify call used it up.
  idp.setErr(std::nullopt);
  EXPECT_TRUE(idp.identify(Context::background(), "any"));
}

}  // namespace
}  // namespace kelvane::workos
