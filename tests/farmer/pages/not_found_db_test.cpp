// The served farmer's answers to a path no page serves (a 404 page in the site's layout, the
// API's own 404 under /api/) and to a method a page route does not serve (405 with Allow).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "accounts_fixture.h"

namespace kelvane::farmer {
namespace {

using accounts::testing::Headers;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture adds nothing of its own. Person, session, tokenOf, request and served_ come from the
// served-accounts base, so every case below goes through the running server and its routes rather
// than to a handler called directly.
class NotFoundDb : public accounts::testing::ServedAccountsTest {};

TEST_F(NotFoundDb, UnknownPathsGetThePageInTheLayout) {
  int64_t ann = person("ann@example.com");
  const Headers ours = {session(ann), {"Origin", "http://kelvane.test"}};
  // Two kinds of target must end in the same page: paths outside the page routes, such as
  // /nowhere, and paths shaped like a served page whose record this test never creates, such as
  // /checks/99.
  struct Case {
    std::string method, target;
  } cases[] = {
      {"GET", "/nowhere"},      {"GET", "/favicon.ico"}, {"POST", "/no/such/page"},
      {"GET", "/change/WEB-1"}, {"GET", "/checks/99"},   {"GET", "/repo/nosuch"},
      {"GET", "/deploys/99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = request(c.method, c.target, ours, c.method == "POST" ? "x=1" : "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(r->body, HasSubstr("<title>not found</title>"));
    EXPECT_THAT(r->body, HasSubstr("rel=\"stylesheet\""));
    EXPECT_THAT(r->body, HasSubstr("<header class=\"page-head\">"));
    EXPECT_THAT(r->body, HasSubstr("404 page not found"));
    EXPECT_THAT(r->body, HasSubstr("<a href=\"/\">back to the home page</a>"));
  }

  // The API keeps its own answer.
  auto api = request("GET", "/api/nowhere", {{"Authorization", "Bearer " + tokenOf(ann)}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
  // The API's wording is left open; what matters is that a client of /api/ is never handed the
  // HTML page.
  EXPECT_THAT(api->headers.get("Content-Type"), Not(HasSubstr("text/html")));
  EXPECT_THAT(api->body, Not(HasSubstr("<title>")));
}

TEST_F(NotFoundDb, MethodsAPageDoesNotServeAnswer405WithAllow) {
  int64_t ann = person("ann@example.com");
  const Headers ours = {session(ann), {"Origin", "http://kelvane.test"}};
  struct Case {
    std::string method, target;
    int status;
    // Compared as an exact string, so the order and spacing of the methods count. Empty means that
    // the answer carries no Allow value.
    std::string allow;
  } cases[] = {
      {"POST", "/", 405, "GET, HEAD"},
      {"DELETE", "/settings", 405, "GET, HEAD, POST"},
      {"PUT", "/repo/web", 405, "GET, HEAD"},
      {"POST", "/change/WEB-1", 405, "GET, HEAD"},
      {"POST", "/checks/1", 405, "GET, HEAD"},
      {"POST", "/deploys/1", 405, "GET, HEAD"},
      {"GET", "/retry", 405, "POST"},
      {"PUT", "/login", 405, "GET, HEAD, POST"},
      {"HEAD", "/login/confirm?code=x", 405, "GET"},
      {"POST", "/login/confirm", 405, "GET"},
      // Served methods go on to their handlers.
      {"GET", "/", 200, ""},
      {"HEAD", "/settings", 200, ""},
      {"POST", "/settings", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Each case gets its own connection and a request written by hand, so the method, headers and
    // body are exactly those below.
    auto conn = std::make_unique<http::testing::Conn>(served_->port());
    std::string raw = c.method + " " + c.target + " HTTP/1.1\r\nHost: kelvane.test\r\n";
    for (const auto& [k, v] : ours) raw += k + ": " + v + "\r\n";
    raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\n";
    // These are the 11 bytes Content-Length announces, sent with every method. On POST /settings
    // they name no known form, so a 400 there instead of 405 shows that the request reached the
    // handler.
    raw += "do=nonsense";
    conn->send(raw);
    // An answer to HEAD has no body even when its headers give a length, so the reader has to be
    // told not to wait for one.
    auto r = conn->read(std::chrono::seconds(5), c.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->headers.get("Allow"), c.allow);
  }
}

}  // namespace
}  // namespace kelvane::farmer
