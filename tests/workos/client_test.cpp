/*
 * Runs the client against a fake service on the loopback address and checks the requests it sends,
 * the profiles it returns and the texts of its errors. Most exchange tests register an answer
 * under a code and then call ProfileAndToken with that same code, so the code picks the answer.
 * The other tests cover the authorization URL, the default timeout and the display name.
 */
#include "workos/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/url.h"
#include "fake_service.h"

namespace kelvane::workos {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using ::testing::HasSubstr;
using testing::kAPIKey;
using testing::kClientID;
using testing::kOrg;
using ::testing::Not;
using testing::profileAnswer;
using ::testing::StartsWith;

// A loopback port nobody listens on.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system to pick a free one, which getsockname then reads back. The
  // socket never listens, so a connection to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order and has to be turned round before it is printed in a
  // URL.
  return ntohs(a.sin_port);
}

// Parameters come in alphabetical order, so the string is the same each time and can be compared
// whole. In the redirect the colon becomes %3A and the space a plus sign.
TEST(AuthorizationURL, IsTheBaseWithTheSortedEscapedQuery) {
  struct Case {
    std::string base, want;
  };
  const std::string query =
      "/sso/authorize?client_id=client_01TEST&organization=org_01OURS"
      "&redirect_uri=https%3A%2F%2Fkelvane.example%2Fsso%3Fx%3D1+2&response_type=code"
      "&state=0123456789abcdef0123456789abcdef";
  // Slashes at the end of the base are cut so that the path does not start with two. "/" is empty
  // after that and gets the default base, just like "".
  const Case cases[] = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9" + query},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9" + query},
      {"http://127.0.0.1:9///", "http://127.0.0.1:9" + query},
      {"", std::string(kDefaultBaseURL) + query},
      {"/", std::string(kDefaultBaseURL) + query},
  };
  for (const auto& c : cases) {
    Client client = NewClient(std::string(kAPIKey), std::string(kClientID), c.base, 0s);
    EXPECT_EQ(client.AuthorizationURL(kOrg, "https://kelvane.example/sso?x=1 2",
                                      "0123456789abcdef0123456789abcdef"),
              c.want)
        << "base " << c.base;
    // The browser is sent to this URL, so the secret key must not be in it.
    EXPECT_THAT(client.AuthorizationURL(kOrg, "r", "s"), Not(HasSubstr(kAPIKey)));
  }
}

TEST(ProfileAndToken, PostsTheCodeWithTheClientCredentialsAndReadsTheProfile) {
  FakeService service;
  // The space, & and = would break an unescaped form: "&x=1" would arrive as a field of its own.
  // The comparison of the code and the count of four pairs below would both notice.
  std::string code = "01E2RJ4C05B52KKZ8FSRDAP23J &x=1";
  service.answer(code, {200, profileAnswer("prof_01ANN", "ann@example.com", "Ann", "Lee")});
  Client client = NewClient(std::string(kAPIKey), std::string(kClientID), service.baseURL(), 0s);
  auto p = client.ProfileAndToken(Context::background(), code);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ID, "prof_01ANN");
  EXPECT_EQ(p->Email, "ann@example.com");
  EXPECT_EQ(p->FirstName, "Ann");
  EXPECT_EQ(p->LastName, "Lee");
  EXPECT_EQ(p->OrganizationID, kOrg);
  EXPECT_EQ(p->Name(), "Ann Lee");

  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/sso/token");
  EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].form.get("client_id"), kClientID);
  EXPECT_EQ(seen[0].form.get("client_secret"), kAPIKey);
  EXPECT_EQ(seen[0].form.get("code"), code);
  EXPECT_EQ(seen[0].form.get("grant_type"), "authorization_code");
  EXPECT_EQ(seen[0].form.pairs().size(), 4u);
}

// A status outside the 2xx range is reported with the body, trimmed and cut to 4096 bytes; a
// redirect is not followed. With a good status, a missing or null e-mail reads as an empty one and
// gets its own message, while a value of the wrong type is a parse error.
TEST(ProfileAndToken, RefusedOrUnreadableAnswersAreErrors) {
  FakeService service;
  const std::string longBody(5000, 'x');
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::string want;  // the whole message, or its start when wantPrefix
    bool wantPrefix = false;
  };
  const Case cases[] = {
      {"a server error", 500, "  upstream broke \n",
       "workos sso token: status 500: upstream broke"},
      {"a long answer is cut at 4096 bytes", 503, longBody,
       "workos sso token: status 503: " + longBody.substr(0, 4096)},
      {"an empty refusal", 502, "", "workos sso token: status 502: "},
      {"a redirect is not an answer", 302, "moved", "workos sso token: status 302: moved"},
      {"not JSON", 200, "<html>maintenance</html>", "parsing workos profile: ", true},
      {"no profile", 200, R"({"access_token":"t"})", "parsing workos profile: ", true},
      {"an id that is not text", 200,
       R"({"profile":{"id":7,"email":"ann@example.com","organization_id":"org_01OURS"}})",
       "parsing workos profile: ", true},
      {"an empty e-mail", 200, profileAnswer("prof_1", "", "Ann", "Lee"),
       "workos profile has no email"},
      {"no e-mail at all", 200, R"({"profile":{"id":"prof_1","organization_id":"org_01OURS"}})",
       "workos profile has no email"},
      {"a null e-mail", 200, R"({"profile":{"id":"prof_1","email":null}})",
       "workos profile has no email"},
  };
  Client client = NewClient(std::string(kAPIKey), std::string(kClientID), service.baseURL(), 0s);
  for (const auto& c : cases) {
    // The description doubles as the code, so each case gets its own answer from one service and
    // one client.
    service.answer(c.what, {c.status, c.body});
    auto p = client.ProfileAndToken(Context::background(), c.what);
    // Has to stop the test, since the lines below read an error that a success does not have.
    ASSERT_FALSE(p) << c.what;
    // Only the start is compared where the JSON parser's own wording may follow.
    if (c.wantPrefix) {
      EXPECT_THAT(p.error().message(), StartsWith(c.want)) << c.what;
    } else {
      EXPECT_EQ(p.error().message(), c.want) << c.what;
    }
  }

  // Any 2xx answer carries the profile.
  service.answer("created", {201, profileAnswer("prof_2", "bo@example.com", "", "")});
  auto p = client.ProfileAndToken(Context::background(), "created");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Email, "bo@example.com");

  // The service's own refusals: a code it does not know, credentials it does not take.
  p = client.ProfileAndToken(Context::background(), "unknown");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(),
              StartsWith("workos sso token: status 400: {\"error\":\"invalid_grant\""));
  // The code "created" is registered and worked above, so the 401 can come only from the wrong
  // key.
  Client wrongKey = NewClient("sk_test_other", std::string(kClientID), service.baseURL(), 0s);
  p = wrongKey.ProfileAndToken(Context::background(), "created");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), StartsWith("workos sso token: status 401: "));
}

// The service sends the key back twice, once escaped as in a form and once plain. Both must be
// masked, while the rest of the body, client id included, stays readable.
TEST(ProfileAndToken, AnAnswerEchoingTheRequestDoesNotCarryTheKeyIntoTheError) {
  FakeService service;
  std::string echoed =
      "bad request: client_id=client_01TEST&client_secret=" + queryEscape(kAPIKey) + " (" +
      std::string(kAPIKey) + ")";
  service.answer("echo", {400, echoed});
  Client client = NewClient(std::string(kAPIKey), std::string(kClientID), service.baseURL(), 0s);
  auto p = client.ProfileAndToken(Context::background(), "echo");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "workos sso token: status 400: bad request: client_id=client_01TEST&client_secret="
            "[hidden] ([hidden])");
}

// Covers three ways to get no answer: a refused connection, the client's own time limit and a
// cancel by the caller.
TEST(ProfileAndToken, TransportFailuresAreErrors) {
  {
    Client client = NewClient(std::string(kAPIKey), std::string(kClientID),
                              "http://127.0.0.1:" + std::to_string(closedPort()), 0s);
    auto p = client.ProfileAndToken(Context::background(), "c");
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message(), StartsWith("workos sso token: "));
    EXPECT_THAT(p.error().message(), Not(HasSubstr(kAPIKey)));
  }

  FakeService service;
  service.answer("c", {200, profileAnswer("prof_1", "ann@example.com", "", "")});
  // Held requests are recorded but not answered, so the calls below can end only by timeout or
  // cancel.
  service.hold(true);
  // The client's own limit on a call.
  Client quick = NewClient(std::string(kAPIKey), std::string(kClientID), service.baseURL(), 50ms);
  EXPECT_EQ(quick.timeout(), 50ms);
  auto p = quick.ProfileAndToken(Context::background(), "c");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), StartsWith("workos sso token: "));
  // Looks for the timeout kind in the error, which tells this failure apart from the other
  // transport errors.
  EXPECT_NE(findKind(p.error(), httpclient::kTimeout), nullptr) << p.error().message();

  // The caller's context ends the call too.
  Client client = NewClient(std::string(kAPIKey), std::string(kClientID), service.baseURL(), 0s);
  auto call = withCancel(Context::background());
  // Waits for the second recorded request, the first being the one from quick. The cancel
  // therefore lands while this call is waiting for its answer, not before it was sent.
  std::thread canceler([&] {
    while (service.seen().size() < 2) std::this_thread::sleep_for(1ms);
    call.second.cancel();
  });
  p = client.ProfileAndToken(call.first, "c");
  // Must come before the ASSERT: leaving the test with a thread still joinable would end the whole
  // program.
  canceler.join();
  ASSERT_FALSE(p);
  EXPECT_TRUE(is(p.error(), errCanceled)) << p.error().message();
  service.hold(false);
}

// One nanosecond below zero is the nearest negative value, so the limit is tested right at its
// edge.
TEST(NewClient, ZeroOrNegativeTimeoutMeansFiveSeconds) {
  for (auto t : {0ns, -1ns, std::chrono::nanoseconds(-5s)}) {
    EXPECT_EQ(NewClient("k", "c", "", t).timeout(), 5s) << t.count();
  }
  EXPECT_EQ(NewClient("k", "c", "", 2s).timeout(), 2s);
}

// The names are joined with a space and then trimmed, so " Ann " with " " gives "Ann" and a lone
// last name has no space before it. When only white space is left, tabs included, the e-mail
// stands in.
TEST(Profile, NameIsFirstAndLastTrimmedElseTheEmail) {
  struct Case {
    std::string first, last, want;
  };
  const Case cases[] = {
      {"Ann", "Lee", "Ann Lee"}, {"Ann", "", "Ann"},          {"", "Lee", "Lee"},
      {" Ann ", " ", "Ann"},     {"", "", "ann@example.com"}, {"  ", "\t", "ann@example.com"},
  };
  for (const auto& c : cases) {
    Profile p{.ID = "prof_1", .Email = "ann@example.com", .FirstName = c.first, .LastName = c.last};
    EXPECT_EQ(p.Name(), c.want) << "[" << c.first << "][" << c.last << "]";
  }
}

}  // namespace
}  // namespace kelvane::workos
