// The wrappers around the whole route table: security headers, request dump and origin
// recorder.
#include "farmer/wrappers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "farmer_fixture.h"
#include "http/server.h"

namespace kelvane::farmer::testing {
namespace {

using namespace std::chrono_literals;

// Header names match without regard to case, so box-token and push-TOKEN lose their values like
// AUTHORIZATION does. Each header keeps its place and its spelling, with [hidden] instead of the
// value, so a reader of the dump still sees that a credential came. The comparison is exact, down
// to the CRLFs and the blank line before the body.
TEST(DumpRequest, LeavesOutCredentialsWhateverTheirCase) {
  auto req = testRequest("POST", "/box-ping?x=1",
                         {{"Host", "farmer"},
                          {"box-token", "s3cret-box"},
                          {"AUTHORIZATION", "Bearer s3cret-api"},
                          {"Cookie", "kelvane_session=s3cret-session"},
                          {"push-TOKEN", "s3cret-push"},
                          {"User-Agent", "kelvane-runner"}});
  std::string dump = dumpRequest(*req, "{\"ID\":\"box1\"}");
  EXPECT_EQ(dump,
            "POST /box-ping?x=1 HTTP/1.1\r\n"
            "Host: farmer\r\n"
            "box-token: [hidden]\r\n"
            "AUTHORIZATION: [hidden]\r\n"
            "Cookie: [hidden]\r\n"
            "push-TOKEN: [hidden]\r\n"
            "User-Agent: kelvane-runner\r\n"
            "\r\n"
            "{\"ID\":\"box1\"}");
}

TEST(DumpRequest, LeavesOutQueryAndBodyOfSignInAndAPIPaths) {
  struct Case {
    const char* target;
    bool hidden;
  };
  // The marker s3cret stands in the query here and again in the form body below, so one search
  // finds a leak of either. The false rows show that the search can find it: /box-ping and
  // /change/WEB-1 keep both.
  const Case cases[] = {
      {"/login?code=s3cret", true},       {"/login/confirm?code=s3cret", true},
      {"/sso?code=s3cret&state=x", true}, {"/sso/start?x=s3cret", true},
      {"/api/changes?s3cret=1", true},    {"/box-ping?s3cret=1", false},
      {"/change/WEB-1?s3cret=1", false},
  };
  for (const auto& c : cases) {
    auto req = testRequest("POST", c.target, {{"Host", "farmer"}});
    std::string dump = dumpRequest(*req, "email=a%40b&s3cret=1");
    EXPECT_EQ(dump.find("s3cret") == std::string::npos, c.hidden) << c.target << "\n" << dump;
    // The path up to the '?' must stay in the dump even where the query is hidden:
    // /login?code=s3cret still begins with "POST /login".
    std::string path = std::string(c.target).substr(0, std::string(c.target).find('?'));
    EXPECT_TRUE(dump.starts_with("POST " + path)) << dump;
  }
}

TEST(WithDump, DumpsAndStillServesTheBody) {
  std::vector<std::string> dumps;
  // The server calls the dump sink while it handles a request, away from the test's own thread, so
  // every use of dumps after the start takes this lock.
  std::mutex mu;
  http::Handler echo = [](http::Request& req, http::Response& resp) {
    auto body = req.readBody();
    // The client reads the echo; a failed send shows there.
    (void)resp.send(200, body ? *body : "read failed: " + body.error().message());
  };
  http::Server server(withDump(
      echo,
      [&](std::string_view d) {
        // The view is copied into a string of its own, since the vector is read long after this
        // call has returned.
        std::lock_guard lock(mu);
        dumps.emplace_back(d);
      },
      [](std::string_view path) { return path == "/big" ? size_t(64) : size_t(8); }));
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();

  auto r = http::testing::roundTrip(server.port(), "POST", "/big", {}, "a body of 24 characters");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a body of 24 characters");
  // This body has 13 bytes and the path's dump limit is 8, yet the handler gets all of it: a path
  // whose body is hidden is not held to the limit.
  r = http::testing::roundTrip(server.port(), "POST", "/api/x", {}, "a hidden body");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a hidden body");
  // Over the path's limit: the dump fails (and says so), the request still reaches its handler,
  // and the client gets the refusal of a body too large.
  r = http::testing::roundTrip(server.port(), "POST", "/small", {}, "more than eight");
  ASSERT_TRUE(r);
  // The echo handler sends 200 whether or not its read worked, so the 413 is not its own answer.
  EXPECT_EQ(r->status, 413);
  server.stop();

  std::lock_guard lock(mu);
  // Three requests but two dumps: the one over its limit never reaches the sink.
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_TRUE(dumps[0].ends_with("\r\n\r\na body of 24 characters")) << dumps[0];
  // The dump of /api/x stops at the blank line after the headers, its body left out.
  EXPECT_TRUE(dumps[1].ends_with("\r\n\r\n")) << dumps[1];
}

// The answers the server makes in a handler's place carry the headers too, and a handler's own
// value of one of them is the one sent.
TEST(WithSecurityHeaders, EvenTheServersOwnAnswersCarryThem) {
  // Each path takes another way to an answer: an exception becomes a 500, a refused read a 413,
  // and a flush sends the headers before any body is written. The headers must therefore be in
  // place before the handler runs.
  http::Handler h = [](http::Request& req, http::Response& resp) {
    if (req.path() == "/throws") throw std::runtime_error("a bug");
    if (req.path() == "/reads") (void)req.readBody();
    if (req.path() == "/own") resp.headers().set("Referrer-Policy", "no-referrer");
    if (req.path() == "/streams") (void)resp.flush();
    (void)resp.write("ok\n");
  };
  // Each request below carries 15 bytes against this limit of 8, but only /reads asks for the
  // body, so only that path ends in 413.
  http::Server server(withSecurityHeaders(h), {.bodyLimit = 8});
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  struct Case {
    std::string path;
    int status;
    std::string referrerPolicy = "same-origin";
  };
  const Case cases[] = {
      {"/throws", 500},
      {"/reads", 413},
      {"/streams", 200},
      {"/own", 200, "no-referrer"},
  };
  for (const auto& c : cases) {
    auto r = http::testing::roundTrip(server.port(), "POST", c.path, {}, "more than eight");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    for (const auto& [name, value] : securityHeaders().fields()) {
      // Comparing with a list of one value also catches a header sent twice. For /own the
      // handler's no-referrer must replace same-origin, not join it.
      EXPECT_EQ(r->headers.all(name),
                std::vector<std::string>{name == "Referrer-Policy" ? c.referrerPolicy : value})
          << c.path << ": " << name;
    }
  }
  // The loop above takes its expected values from securityHeaders() itself and would not notice a
  // weakened value there, so these two are pinned by hand.
  EXPECT_NE(securityHeaders().get("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_EQ(securityHeaders().get("X-Frame-Options"), "DENY");
}

TEST(WithOrigin, RecordsTheFirstForwardedAddressOrThePeer) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote, location, agent;
  };
  const Case cases[] = {
      {{{"X-Forwarded-For", " 203.0.113.7 , 10.0.0.1"}, {"User-Agent", "ua/1"}},
       std::string(http::kUnixSocketPeer),
       "203.0.113.7",
       "ua/1"},
      {{}, "10.1.2.3:5555", "10.1.2.3", ""},
      {{{"X-Forwarded-For", ""}}, "[::1]:80", "::1", ""},
  };
  for (const auto& c : cases) {
    auto req = testRequest("GET", "/", c.headers, c.remote);
    http::Response resp;
    AuditContext seen;
    withOrigin([&](http::Request& r, http::Response&) {
      const AuditContext* a = r.value<AuditContext>();
      // A failed ASSERT here leaves only the lambda. The test goes on with an empty seen, and the
      // location check below then fails as well.
      ASSERT_NE(a, nullptr);
      seen = *a;
    })(*req, resp);
    EXPECT_EQ(seen.Location, c.location) << c.remote;
    EXPECT_EQ(seen.UserAgent, c.agent);
  }
}

TEST(WithOrigin, TrustsForwardedForOnlyFromTheFrontServer) {
  struct Case {
    std::string what, remote, forwarded, location;
    std::vector<std::string> fronts;
  };
  // An empty fronts list leaves the Unix socket as the one peer whose header is believed. A
  // configured front is matched by address alone: "[2001:db8::5]:4000" matches "2001:db8::5",
  // whatever its port.
  const Case cases[] = {
      {"the front's socket", std::string(http::kUnixSocketPeer), "203.0.113.7", "203.0.113.7", {}},
      {"the front's socket forwarding nothing", std::string(http::kUnixSocketPeer), "", "unix", {}},
      // Any local process reaches loopback: a hook, a check, another user's shell.
      {"loopback", "127.0.0.1:4000", "203.0.113.7", "127.0.0.1", {}},
      {"another loopback address", "127.0.0.2:4000", "203.0.113.7", "127.0.0.2", {}},
      {"IPv6 loopback", "[::1]:4000", "203.0.113.7", "::1", {}},
      {"IPv4 loopback as IPv6", "[::ffff:127.0.0.1]:4000", "203.0.113.7", "::ffff:127.0.0.1", {}},
      {"a client speaking for itself", "198.51.100.9:4000", "203.0.113.7", "198.51.100.9", {}},
      {"a client over IPv6", "[2001:db8::9]:4000", "203.0.113.7", "2001:db8::9", {}},
      {"a configured front", "10.0.0.5:4000", "203.0.113.7", "203.0.113.7", {"10.0.0.5"}},
      {"a front configured over IPv6",
       "[2001:db8::5]:4000",
       "203.0.113.7",
       "203.0.113.7",
       {"2001:db8::5"}},
      {"not the configured front", "10.0.0.6:4000", "203.0.113.7", "10.0.0.6", {"10.0.0.5"}},
      {"a front forwarding nothing", "10.0.0.5:4000", "", "10.0.0.5", {"10.0.0.5"}},
  };
  for (const auto& c : cases) {
    // The header is set in every case, so forwarding nothing means here a header that is present
    // with an empty value.
    auto req = testRequest("GET", "/", {{"X-Forwarded-For", c.forwarded}}, c.remote);
    http::Response resp;
    std::string seen;
    withOrigin([&](http::Request& r, http::Response&) { seen = r.value<AuditContext>()->Location; },
               c.fronts)(*req, resp);
    EXPECT_EQ(seen, c.location) << c.what;
  }
}

TEST(IsLoopback, NamesOnlyLoopbackAddresses) {
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopback(yes)) << yes;
  }
  for (const char* no : {"10.0.0.5", "::", "2001:db8::1", "::ffff:10.0.0.1", "localhost", ""}) {
    EXPECT_FALSE(isLoopback(no)) << no;
  }
}

// A bare address is wanted: one with a port, brackets or a prefix length is refused, as is the
// incomplete 10.0.0.
TEST(IsIPAddress, NamesOnlyAddresses) {
  for (const char* ok : {"10.0.0.5", "::1", "2001:db8::5", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isIPAddress(ok)) << ok;
  }
  for (const char* bad : {"", "localhost", "10.0.0.5:80", "10.0.0", "[::1]", "10.0.0.5/8"}) {
    EXPECT_FALSE(isIPAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelvane::farmer::testing
