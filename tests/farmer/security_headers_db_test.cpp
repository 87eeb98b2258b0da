// The security headers on the served farmer: every route's answers carry them, signed in or
// not, pages, fragments, streams, the API, static files, redirects and refusals alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts_fixture.h"
#include "farmer/assets.h"
#include "farmer/wrappers.h"

namespace kelvane::farmer {
namespace {

using accounts::testing::Headers;

// Sends a served farmer one request for each route and outcome in a table and checks that the
// answer carries the fields of securityHeaders(), which is also where the expected values come
// from. One person supplies both the session header and the API token, so signed-in pages,
// anonymous requests and API calls can share the table. Requests are written out as raw text, each
// on a new connection. A live stream has no end to read up to, so it is checked separately, from
// its head alone.
class SecurityHeadersDb : public accounts::testing::ServedAccountsTest {};

// Each field exactly once, with the farmer's value.
void expectSecurityHeaders(const http::Headers& got, const std::string& what) {
  // Comparing the full list of values with a list of one makes a missing field, a repeated field
  // and a wrong value fail alike.
  for (const auto& [name, value] : securityHeaders().fields()) {
    EXPECT_EQ(got.all(name), std::vector<std::string>{value}) << what << ": " << name;
  }
}

TEST_F(SecurityHeadersDb, EveryRouteAnswersWithThem) {
  int64_t ann = person("ann@example.com");
  auto s = session(ann);
  std::string token = tokenOf(ann);
  // The session together with the farmer's own origin gets a POST past the cross-site check, so
  // "do=nonsense" reaches the form and gets its 400. The same form path with "same-site" is
  // stopped earlier with 403.
  const Headers ours = {s, {"Origin", "http://kelvane.test"}};
  auto css = webFiles().read("static/a.css");
  ASSERT_TRUE(css);
  // The address is built from the file just read, so no asset name is written into the test.
  std::string cssURL = assetURL(*css, "css");
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    // The default lets most rows leave the body out. An empty body also means that neither
    // Content-Type nor Content-Length is sent.
    std::string body = {};
  };
  const Case cases[] = {
      // Pages and fragments, signed in.
      {"GET", "/", {s}, 200},
      {"GET", "/settings", {s}, 200},
      {"POST", "/settings", ours, 400, "do=nonsense"},
      {"GET", "/live/boxes", {s}, 200},
      {"GET", "/live/nowhere", {s}, 404},
      {"GET", "/repo/nosuch", {s}, 404},
      {"GET", "/change/WEB-1", {s}, 404},
      {"GET", "/checks/99", {s}, 404},
      {"GET", "/deploys/99", {s}, 404},
      {"GET", "/deploys", {s}, 303},
      {"GET", "/nowhere", {s}, 404},
      {"POST", "/settings", {s, {"Sec-Fetch-Site", "same-site"}}, 403, "do=revoke&id=1"},
      // Without a session.
      {"GET", "/settings", {}, 303},
      {"GET", "/wake", {{"Accept", "text/event-stream"}}, 401},
      {"GET", "/login", {}, 200},
      {"POST", "/login", {{"Origin", "http://elsewhere.test"}}, 403, "email=a%40b"},
      {"POST", "/login", {{"Origin", "http://kelvane.test"}}, 413, std::string(64 << 10, 'x')},
      {"GET", "/login/confirm?code=forged", {}, 401},
      {"GET", "/sso/start", {}, 503},
      {"GET", "/logout", {}, 303},
      // The API.
      {"GET", "/api/repos", {{"Authorization", "Bearer " + token}}, 200},
      {"GET", "/api/nowhere", {{"Authorization", "Bearer " + token}}, 404},
      {"GET", "/api/repos", {}, 401},
      // Static files, whole, conditional and partial.
      {"GET", cssURL, {}, 200},
      {"HEAD", cssURL, {}, 200},
      {"GET", cssURL, {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
      {"GET", cssURL, {{"Range", "bytes=0-9"}}, 206},
      // The machines' endpoints.
      {"GET", "/git-auth", {}, 401},
      {"POST", "/git-push", {}, 401},
      {"POST", "/box-ping", {}, 401},
  };
  for (const auto& c : cases) {
    std::string what = c.method + " " + c.target.substr(0, 40);
    Headers h = c.headers;
    if (!c.body.empty()) h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto conn = std::make_unique<http::testing::Conn>(served_->port());
    std::string raw = c.method + " " + c.target + " HTTP/1.1\r\nHost: kelvane.test\r\n";
    for (const auto& [k, v] : h) raw += k + ": " + v + "\r\n";
    // The length has to match the bytes sent, or the server would wait for more. In the 413 case
    // it is 64 << 10, or 65536.
    if (!c.body.empty()) raw += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    raw += "\r\n" + c.body;
    conn->send(raw);
    // An answer to HEAD may state a length but has no body, so the reader has to be told not to
    // expect one.
    auto r = conn->read(std::chrono::seconds(5), c.method == "HEAD");
    ASSERT_TRUE(r) << what;
    // A wrong status does not end the loop, so the headers of that answer and of the later cases
    // are still checked.
    EXPECT_EQ(r->status, c.status) << what << "\n" << r->body;
    expectSecurityHeaders(r->headers, what);
  }

  // A stream carries them from its first byte on.
  http::testing::Conn stream(served_->port());
  stream.send("GET /wake HTTP/1.1\r\nHost: kelvane.test\r\nAccept: text/event-stream\r\n" +
              s.first + ": " + s.second + "\r\n\r\n");
  std::string head = stream.readUntil("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  for (const auto& [name, value] : securityHeaders().fields()) {
    // The line breaks on both sides pin the match to one whole header line, so a longer name or
    // value that merely contains this one does not count.
    EXPECT_NE(head.find("\r\n" + name + ": " + value + "\r\n"), std::string::npos) << head;
  }
}

}  // namespace
}  // namespace kelvane::farmer
