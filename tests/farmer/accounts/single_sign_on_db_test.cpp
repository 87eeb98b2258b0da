// Single sign-on on the served farmer, with the real provider client talking to a stand-in for
// the service's API on 127.0.0.1: the start, the callback's state check, the organisation check,
// the account it records or refreshes (never activating anyone), and the session it grants.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "../workos/fake_service.h"
#include "accounts_fixture.h"
#include "farmer/accounts/sign_in.h"
#include "farmer/accounts/single_sign_on.h"

namespace kelvane::farmer::accounts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using workos::testing::FakeService;
using workos::testing::kAPIKey;
using workos::testing::kClientID;
using workos::testing::kOrg;
using workos::testing::profileAnswer;
using RawResponse = farmer::testing::RawResponse;

// The value an answer gives a cookie, or none when it sets none.
std::optional<std::string> setCookie(const RawResponse& r, std::string_view name) {
  // One answer can set several cookies, each in its own header line, so all of them are searched.
  // Including the equals sign in the match keeps a longer name with the same beginning from
  // matching.
  for (const auto& line : r.headers.all("Set-Cookie")) {
    if (line.starts_with(std::string(name) + "=")) {
      // A cookie set to nothing gives an empty string here, which is different from no cookie at
      // all; clears() depends on that.
      std::string v = line.substr(name.size() + 1);
      return v.substr(0, v.find(';'));
    }
  }
  return std::nullopt;
}
std::string setCookieLine(const RawResponse& r, std::string_view name) {
  for (const auto& line : r.headers.all("Set-Cookie")) {
    if (line.starts_with(std::string(name) + "=")) return line;
  }
  return "";
}
bool clears(const RawResponse& r, std::string_view name) {
  // A cookie is cleared by setting it empty with Max-Age=0. An answer that does not mention the
  // cookie yields no value, which does not equal the empty string, so it does not count as
  // clearing.
  return setCookie(r, name) == "" && setCookieLine(r, name).find("Max-Age=0") != std::string::npos;
}

class SingleSignOnDbTest : public testing::ServedAccountsTest {
 protected:
  Config config() override {
    Config c = ServedAccountsTest::config();
    c.ssoEnv = {{"WORKOS_CLIENT_ID", std::string(kClientID)},
                {"WORKOS_API_KEY", std::string(kAPIKey)},
                {"WORKOS_ORGANIZATION", std::string(kOrg)},
                {"WORKOS_BASE_URL", serviceURL()}};
    return c;
  }
  // Virtual so that a derived fixture can send the same farmer settings to another address.
  virtual std::string serviceURL() { return service_.baseURL(); }

  // Starts a sign-in as a browser would; the state the farmer chose (its cookie's value).
  std::string start() {
    auto r = request("GET", "/sso/start");
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 303);
    return setCookie(*r, kSSOStateCookie).value_or("");
  }
  // The browser coming back from the service with the state cookie it holds (none when
  // cookie is empty) and any other cookie.
  std::optional<RawResponse> callback(const std::string& state, const std::string& code,
                                      std::optional<std::string> cookie, std::string more = "") {
    // The farmer writes both headers to its log when it turns someone away, and a test below looks
    // for them there.
    testing::Headers h = {{"Referer", "https://sso.example/"}, {"User-Agent", "Browser 1.0"}};
    std::string cookies;
    // No value sends no state cookie, while an empty string sends one with an empty value; the
    // refused callbacks try both.
    if (cookie) cookies = std::string(kSSOStateCookie) + "=" + *cookie;
    // All cookies go in one header, separated by a semicolon and a space, as a browser sends them.
    if (!more.empty()) cookies += (cookies.empty() ? "" : "; ") + more;
    if (!cookies.empty()) h.emplace_back("Cookie", cookies);
    return request("GET", "/sso?state=" + state + "&code=" + code, std::move(h));
  }
  // A whole sign-in through the service, which answers answer for the code.
  std::optional<RawResponse> signIn(const std::string& code, std::string answer,
                                    std::string more = "") {
    // The answer has to be in place before the callback, because the farmer exchanges the code
    // while it handles that request.
    service_.answer(code, {200, std::move(answer)});
    std::string state = start();
    return callback(state, code, state, std::move(more));
  }
  // The external id carries the workos: prefix that the farmer itself records, so a later sign-in
  // finds this row. The name is one no profile here uses, so a refresh shows.
  int64_t workosPerson(const std::string& id, const std::string& email, bool active) {
    return must(
               "INSERT INTO account (external_id, email, name, active) "
               "VALUES ('workos:' || $1::text, $2, 'Old Name', $3) RETURNING id",
               {id, email, active})[0]
        .int64(0);
  }
  // Reads the session cookie with the farmer's own key, as the farmer would, and gives the account
  // it stands for; none when the answer sets no session.
  std::optional<int64_t> sessionOf(const RawResponse& r) {
    auto v = setCookie(r, kSessionCookie);
    if (!v) return std::nullopt;
    return parseSession(sessionKey(farmer().config().secureKey), *v,
                        std::chrono::system_clock::now());
  }

  FakeService service_;
};

TEST_F(SingleSignOnDbTest, StartSendsTheBrowserToTheServiceWithAOneTimeState) {
  auto r = request("GET", "/sso/start");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  std::string state = setCookie(*r, kSSOStateCookie).value_or("");
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{32}"))) << state;
  EXPECT_EQ(r->headers.get("Location"),
            service_.baseURL() +
                "/sso/authorize?client_id=client_01TEST&organization=org_01OURS"
                "&redirect_uri=http%3A%2F%2Fkelvane.test%2Fsso&response_type=code&state=" +
                state);
  std::string line = setCookieLine(*r, kSSOStateCookie);
  // Lax lets the browser send the cookie on the top-level navigation back from the service, where
  // Strict would hold it back and the state check would fail. Ten minutes is the time a person has
  // to finish.
  for (const char* attr : {"Path=/", "Max-Age=600", "HttpOnly", "SameSite=Lax"}) {
    EXPECT_THAT(line, HasSubstr(attr));
  }
  // The farmer's address here is plain http, over which a browser would not return a Secure
  // cookie.
  EXPECT_THAT(line, Not(HasSubstr("Secure")));
  EXPECT_NE(start(), state) << "every start has its own state";
  EXPECT_THAT(r->body, Not(HasSubstr(kAPIKey)));

  // The sign-in page offers single sign-on.
  auto page = request("GET", "/login");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("href=\"/sso/start\""));
  EXPECT_THAT(page->body, HasSubstr("sign in with SSO"));
}

TEST_F(SingleSignOnDbTest, AnActivePersonOfTheOrganisationGetsASession) {
  testing::LogCapture logs;
  int64_t ann = workosPerson("prof_01ANN", "ann@old.example", true);
  auto r = signIn("c1", profileAnswer("prof_01ANN", "ann@example.com", "Ann", "Lee"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->headers.get("Location"), "/");
  // The stored e-mail differs from the one in the profile, so the account was matched by its
  // external id.
  EXPECT_EQ(sessionOf(*r), ann);
  EXPECT_TRUE(clears(*r, kSSOStateCookie));
  // The profile refreshes the account.
  auto row = must("SELECT email, name, active, last_login_at IS NOT NULL FROM account");
  // Still one row: the sign-in updated the account and did not add another.
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].text(0), "ann@example.com");
  EXPECT_EQ(row[0].text(1), "Ann Lee");
  EXPECT_EQ(row[0].text(3), "t");
  EXPECT_THAT(trail(), ElementsAre("ann@example.com login workos 127.0.0.1"));

  // The service saw the code exchanged with the farmer's credentials.
  auto seen = service_.seen();
  // The fake service keeps the exchanges it received; one sign-in makes exactly one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].form.get("code"), "c1");
  EXPECT_EQ(seen[0].form.get("client_secret"), kAPIKey);

  // The callback URL again: the state was good once.
  std::string state = start();
  service_.answer("c2", {200, profileAnswer("prof_01ANN", "ann@example.com", "Ann", "Lee")});
  ASSERT_EQ(callback(state, "c2", state)->status, 303);
  // The first callback cleared the state cookie, so a browser that opens the URL again has none to
  // send. The state in the URL alone is not enough.
  auto again = callback(state, "c2", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(again->body, std::string(kSSOBadState) + "\n");

  // A remembered page is where the sign-in ends.
  r = signIn("c3", profileAnswer("prof_01ANN", "ann@example.com", "Ann", "Lee"),
             "kelvane_return_to=%2Fchange%2FWEB-1%3Ftab%3Ddiff");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("Location"), "/change/WEB-1?tab=diff");
  // The remembered page is dropped once used, so it does not steer a later sign-in.
  EXPECT_TRUE(clears(*r, kReturnCookie));
  EXPECT_THAT(logs.text(), Not(HasSubstr(kAPIKey)));
}

TEST_F(SingleSignOnDbTest, SigningInNeverActivatesAnyone) {
  testing::LogCapture logs;
  // A new person is recorded, inactive, and turned away.
  auto r = signIn("new", profileAnswer("prof_01NEW", "new@example.com", "", ""),
                  "kelvane_return_to=%2Fdeploys");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, std::string(kAccountNotActive) + "\n");
  // The account row is written even though the sign-in is refused, but no session is given. An
  // operator can then activate a person who has tried to sign in.
  EXPECT_EQ(setCookie(*r, kSessionCookie), std::nullopt);
  EXPECT_TRUE(clears(*r, kSSOStateCookie));
  auto rows = must("SELECT external_id, email, name, active, service FROM account");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(0), "workos:prof_01NEW");
  EXPECT_EQ(rows[0].text(1), "new@example.com");
  EXPECT_EQ(rows[0].text(2), "new@example.com") << "no name: the e-mail";
  EXPECT_EQ(rows[0].text(3), "f");
  EXPECT_EQ(rows[0].text(4), "f");
  EXPECT_THAT(logs.text(),
              HasSubstr("at=ssoHandler outcome=not_active referer=https://sso.example/ "
                        "user_agent=\"Browser 1.0\" email=new@example.com"));

  // A deactivated person stays so, and the profile still refreshes the record.
  int64_t off = workosPerson("prof_01OFF", "off@old.example", false);
  r = signIn("off", profileAnswer("prof_01OFF", "off@example.com", "Off", "Duty"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(setCookie(*r, kSessionCookie), std::nullopt);
  auto offRow = must("SELECT email, name, active FROM account WHERE id = $1", {off});
  EXPECT_EQ(offRow[0].text(0), "off@example.com");
  EXPECT_EQ(offRow[0].text(1), "Off Duty");
  EXPECT_EQ(offRow[0].text(2), "f");
  // The audit trail records logins that succeeded; neither refusal leaves an entry.
  EXPECT_THAT(trail(), IsEmpty());

  // Once an operator activates the new person, the next sign-in goes where they were going.
  must("UPDATE account SET active = true WHERE external_id = 'workos:prof_01NEW'");
  // A different code but the same profile id, so it finds the row recorded by the first attempt.
  // The total stays at two accounts, this one and the deactivated one.
  r = signIn("new2", profileAnswer("prof_01NEW", "new@example.com", "New", "Person"),
             "kelvane_return_to=%2Fdeploys");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->headers.get("Location"), "/deploys");
  EXPECT_TRUE(sessionOf(*r));
  EXPECT_EQ(count("SELECT 1 FROM account"), 2);
}

TEST_F(SingleSignOnDbTest, RefusedCallbacksGrantNothing) {
  service_.answer("ours", {200, profileAnswer("prof_01ANN", "ann@example.com", "Ann", "")});
  // A valid profile whose organisation is not the configured one: the service vouches for the
  // person, and the farmer still refuses.
  service_.answer("theirs",
                  {200, profileAnswer("prof_01EVE", "eve@example.com", "Eve", "", "org_01EVIL")});
  service_.answer("broken", {500, "internal error"});
  service_.answer("nonsense", {200, "<html>maintenance</html>"});
  service_.answer("noemail", {200, profileAnswer("prof_01NIL", "", "Nil", "")});
  // No start() is needed before these callbacks: the state is checked by comparing the query with
  // the cookie, so a value chosen by hand passes when both agree.
  const std::string s = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string what, state, code;
    std::optional<std::string> cookie;
    int status;
    std::string body;  // "" for a redirect
    std::string outcome;
    bool clearsState;
  };
  // The cases follow the order of the checks: state, code, exchange with the service, then
  // organisation and e-mail. The prefix case sends 31 of the 32 characters, so a comparison that
  // stopped at the shorter value would wrongly accept it. Just the callback without a state leaves
  // the state cookie alone; it goes back to the sign-in page.
  const Case cases[] = {
      {"no state", "", "ours", s, 303, "", "outcome=no_state", false},
      {"no state cookie", s, "ours", std::nullopt, 400, std::string(kSSOBadState),
       "outcome=bad_state", true},
      {"an empty state cookie", s, "ours", "", 400, std::string(kSSOBadState), "outcome=bad_state",
       true},
      {"another state", s, "ours", "fedcba9876543210fedcba9876543210", 400,
       std::string(kSSOBadState), "outcome=bad_state", true},
      {"a state cookie that is a prefix", s, "ours", s.substr(0, 31), 400,
       std::string(kSSOBadState), "outcome=bad_state", true},
      {"no code", s, "", s, 400, "no code", "outcome=no_code", true},
      {"another organisation", s, "theirs", s, 403, "that login is for another organization",
       "outcome=wrong_tenant", true},
      {"the service failing", s, "broken", s, 502, "login failed",
       "error=\"login: workos sso token: status 500: internal error\"", true},
      {"the service answering nonsense", s, "nonsense", s, 502, "login failed",
       "error=\"login: parsing workos profile: ", true},
      {"a profile without an e-mail", s, "noemail", s, 502, "login failed",
       "error=\"login: workos profile has no email\"", true},
      {"a code the service does not know", s, "stale", s, 502, "login failed",
       "error=\"login: workos sso token: status 400: ", true},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so an outcome logged by an earlier case cannot satisfy a later one.
    testing::LogCapture logs;
    auto r = callback(c.state, c.code, c.cookie);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.body.empty()) {
      EXPECT_EQ(r->headers.get("Location"), "http://kelvane.test/login") << c.what;
    } else {
      EXPECT_EQ(r->body, c.body + "\n") << c.what;
    }
    EXPECT_EQ(clears(*r, kSSOStateCookie), c.clearsState) << c.what;
    EXPECT_EQ(setCookie(*r, kSessionCookie), std::nullopt) << c.what;
    EXPECT_THAT(logs.text(), HasSubstr(c.outcome)) << c.what;
    // The key must stay out of the log and the answer even when the service's own error text is
    // passed on.
    EXPECT_THAT(logs.text(), Not(HasSubstr(kAPIKey))) << c.what;
    EXPECT_THAT(r->body, Not(HasSubstr(kAPIKey))) << c.what;
  }
  EXPECT_EQ(count("SELECT 1 FROM account"), 0) << "no refused callback records anybody";
  EXPECT_THAT(trail(), IsEmpty());
  // Only the callbacks that got past the state and the code reached the service.
  EXPECT_EQ(service_.seen().size(), 5u);
}

TEST_F(SingleSignOnDbTest, AnEmailAnotherAccountHoldsIsADatabaseRefusal) {
  person("ann@example.com");  // signed in with a login code before
  // The address differs from the stored one only in case and still collides. The farmer does not
  // join the profile to the existing account on the strength of an equal e-mail; the insert fails
  // and the count stays at one.
  auto r = signIn("ann", profileAnswer("prof_01ANN", "Ann@Example.com", "Ann", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_THAT(r->body, ::testing::StartsWith("recording account: "));
  EXPECT_EQ(setCookie(*r, kSessionCookie), std::nullopt);
  EXPECT_EQ(count("SELECT 1 FROM account"), 1);
}

TEST_F(SingleSignOnDbTest, TwoFirstSignInsOfOnePersonAtOnceMakeOneAccount) {
  service_.answer("a", {200, profileAnswer("prof_01TWO", "two@example.com", "Two", "")});
  service_.answer("b", {200, profileAnswer("prof_01TWO", "two@example.com", "Two", "")});
  // Both states are fetched before the threads start, so the race is between the callbacks, where
  // the account is recorded.
  std::string sa = start(), sb = start();
  int statuses[2] = {0, 0};
  std::thread ta([&] { statuses[0] = callback(sa, "a", sa)->status; });
  std::thread tb([&] { statuses[1] = callback(sb, "b", sb)->status; });
  ta.join();
  tb.join();
  // Both are refused because a new person starts inactive. A 500 here would mean that the callback
  // that lost the race failed on the row the other had just made.
  EXPECT_EQ(statuses[0], 403);
  EXPECT_EQ(statuses[1], 403);
  EXPECT_EQ(count("SELECT 1 FROM account"), 1);
}

// A loopback port nobody listens on.
uint16_t closedPort() {
  // The address is zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname
  // then reads which. The socket never listens and is closed, so a later connection to that port
  // is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // getsockname takes the size of the buffer from len and writes the actual length back, so it
  // must be set before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order and is turned into the host's order to be printed in
  // a URL.
  return ntohs(a.sin_port);
}

class ServiceDownDbTest : public SingleSignOnDbTest {
 protected:
  std::string serviceURL() override { return "http://127.0.0.1:" + std::to_string(closedPort()); }
};

TEST_F(ServiceDownDbTest, AnUnreachableServiceIsABadGateway) {
  testing::LogCapture logs;
  // The person is known and active, so the failed exchange is the only reason for the refusal.
  workosPerson("prof_01ANN", "ann@example.com", true);
  // Starting works with the service down, because the farmer only builds a link to it; the first
  // connection is made in the callback.
  std::string state = start();
  auto r = callback(state, "c", state);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "login failed\n");
  EXPECT_EQ(setCookie(*r, kSessionCookie), std::nullopt);
  EXPECT_THAT(logs.text(), HasSubstr("error=\"login: workos sso token: "));
  EXPECT_THAT(logs.text(), Not(HasSubstr(kAPIKey)));
}

// The plain fixture adds no single sign-on settings, which is the state under test.
class SingleSignOnOffDbTest : public testing::ServedAccountsTest {};

TEST_F(SingleSignOnOffDbTest, WithoutTheSettingsSingleSignOnIsOff) {
  // The answer is the same with or without a state and a code, so the missing settings are noticed
  // before the parameters are looked at.
  for (std::string target : {"/sso/start", "/sso?state=abc&code=def", "/sso"}) {
    auto r = request("GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 503) << target;
    EXPECT_EQ(r->body, std::string(kSSONotConfigured) + "\n") << target;
    EXPECT_EQ(r->headers.get("Set-Cookie"), "") << target;
  }
  EXPECT_EQ(farmer().identityProvider(), nullptr);
}

class FakeIdpDbTest : public SingleSignOnDbTest {
 protected:
  Config config() override {
    Config c = SingleSignOnDbTest::config();
    // Added on top of the real client's settings, so the test double has to win over a provider
    // that is fully configured.
    c.ssoEnv["FAKE_IDP"] = "1";
    return c;
  }
  // The cast is to a reference, so it throws std::bad_cast if the farmer runs another provider.
  // The farmer must have a provider at all, since the pointer is dereferenced first.
  workos::FakeIdp& idp() { return dynamic_cast<workos::FakeIdp&>(*farmer().identityProvider()); }
};

TEST_F(FakeIdpDbTest, TheTestDoubleSendsTheBrowserStraightBackAndAnswersWhatItIsTold) {
  auto r = request("GET", "/sso/start");
  ASSERT_TRUE(r);
  std::string state = setCookie(*r, kSSOStateCookie).value_or("");
  // The link leads straight to the farmer's own callback with the state and no code, so no outside
  // page is involved.
  EXPECT_EQ(r->headers.get("Location"), "http://kelvane.test/sso?state=" + state);
  // Followed as it stands: no code.
  auto back = callback(state, "", state);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 400);
  EXPECT_EQ(back->body, "no code\n");
  // Nothing set: every callback is refused.
  state = start();
  back = callback(state, "x", state);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 502);

  int64_t ann = person("ann@example.com");
  // The external id must equal the Subject set below in full, prefix included, because that is how
  // the account is found.
  must("UPDATE account SET external_id = 'fake:ann' WHERE id = $1", {ann});
  idp().setNext({.Subject = "fake:ann", .Email = "ann@example.com", .Name = "Ann"});
  state = start();
  back = callback(state, "x", state);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 303);
  EXPECT_EQ(sessionOf(*back), ann);
  // The entry names the provider: fake here, workos for the real client.
  EXPECT_THAT(trail(), ElementsAre("ann@example.com login fake 127.0.0.1"));
  EXPECT_TRUE(service_.seen().empty()) << "the test double asks no service";
}

}  // namespace
}  // namespace kelvane::farmer::accounts
