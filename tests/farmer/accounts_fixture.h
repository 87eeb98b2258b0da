// Test support for accounts and access: handlers called without a server (with a body, a peer
// and cookies as a browser would send them), the cookies an answer sets, and accounts and
// tokens made straight in the database.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "farmer/accounts/session_value.h"
#include "farmer/accounts/tokens.h"
#include "farmer/wrappers.h"
#include "farmer_fixture.h"
#include "http/request.h"
#include "http/response.h"
#include "log_capture.h"
#include "schema_fixture.h"

namespace kelvane::farmer::accounts::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;

  // The Set-Cookie line of the named cookie, or "".
  std::string setCookie(std::string_view name) const {
    for (const auto& line : headers.all("Set-Cookie")) {
      if (line.starts_with(std::string(name) + "=")) return line;
    }
    return "";
  }
  // The value the answer gives the cookie (none when it sets none).
  std::optional<std::string> cookie(std::string_view name) const {
    std::string line = setCookie(name);
    if (line.empty()) return std::nullopt;
    std::string v = line.substr(name.size() + 1);
    return v.substr(0, v.find(';'));
  }
  bool clears(std::string_view name) const {
    std::string line = setCookie(name);
    return !line.empty() && cookie(name)->empty() && line.find("Max-Age=0") != std::string::npos;
  }
};

class AnswerSink : public http::detail::Sink {
 public:
  std::string formatHead(int status, const http::Headers& h) override {
    a.status = status;
    a.headers = h;
    return {};
  }
  Status writeAll(std::string_view data) override {
    a.body += data;
    return {};
  }
  Answer a;
};

class StringBody : public http::detail::BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> readBody(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  std::optional<uint64_t> contentLength() const override { return s_.size(); }
  void bodyTooLarge() override {}

 private:
  std::string s_;
  size_t pos_ = 0;
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  Headers headers{};
  std::string body{};  // sent as a form when not empty
  std::string peer = "127.0.0.1:40000";
};

// Runs handler on the request as the server would, behind the origin recorder.
template <class H>
Answer call(H&& handler, Call c) {
  http::Request::Parts parts;
  parts.method = std::move(c.method);
  parts.target = std::move(c.target);
  parts.remoteAddr = std::move(c.peer);
  for (auto& [k, v] : c.headers) parts.headers.add(k, v);
  if (!c.body.empty() && !parts.headers.has("Content-Type")) {
    parts.headers.add("Content-Type", "application/x-www-form-urlencoded");
  }
  StringBody body(c.body);
  http::Request req;
  auto s = req.init(std::move(parts), Context::background(), &body, 1 << 20);
  EXPECT_TRUE(s) << s.error().message();
  AnswerSink sink;
  http::Response resp;
  resp.init(&sink, req.method(), true, true, nullptr);
  withOrigin([&](http::Request& q, http::Response& r) { handler(q, r); })(req, resp);
  resp.finish();
  return sink.a;
}

using farmer::testing::LogCapture;

// A database with the schema, and accounts and tokens made directly in it.
class AccountsTest : public farmer::testing::SchemaTest {
 protected:
  // A person signed in through a login code ("local:" external id).
  int64_t person(const std::string& email, bool active = true, const std::string& name = "") {
    return must(
               "INSERT INTO account (external_id, email, name, active) "
               "VALUES ('local:' || $1::text, $1, $2, $3) RETURNING id",
               {email, name, active})[0]
        .int64(0);
  }
  int64_t service(const std::string& name) {
    return must("INSERT INTO account (email, name, service) VALUES ('', $1, true) RETURNING id",
                {name})[0]
        .int64(0);
  }
  // A token of the account, made as issuing makes it.
  std::string tokenOf(int64_t account) {
    auto t = createToken(ctx_, pool(), account);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : "";
  }
  void markActive(int64_t id, bool active) {
    must("UPDATE account SET active = $2 WHERE id = $1", {id, active});
  }
  // The audit trail, oldest first, as "actor action target location".
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    for (const auto& r :
         must("SELECT actor, action, target, location FROM audit_event ORDER BY id")) {
      out.push_back(r.text(0) + " " + r.text(1) + " " + r.text(2) + " " + r.text(3));
    }
    return out;
  }
};

// The same with a farmer served on a loopback port over that database.
class ServedAccountsTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    static int served = 0;
    socketDir_ = std::filesystem::temp_directory_path() /
                 ("kelvane-front-" + std::to_string(::getpid()) + "-" + std::to_string(++served));
    std::filesystem::create_directories(socketDir_);
    auto pool = db::Pool::open(url());
    ASSERT_TRUE(pool) << pool.error().message();
    served_ = std::make_unique<farmer::testing::ServedFarmer>(config(), std::move(*pool));
  }
  void TearDown() override {
    served_.reset();
    std::filesystem::remove_all(socketDir_);
  }
  virtual Config config() {
    Config c = farmer::testing::testConfig();
    c.dbURL = url();
    c.baseURL = *parseURL("http://kelvane.test");
    c.listenSocket = frontSocket();
    return c;
  }
  // The Unix socket the front web server reaches the farmer through.
  std::string frontSocket() const { return (socketDir_ / "farmer.sock").string(); }
  Farmer& farmer() { return served_->farmer(); }

  // A Cookie header of a live session of the account.
  std::pair<std::string, std::string> session(int64_t account) {
    return {"Cookie", "kelvane_session=" +
                          signSession(sessionKey(farmer().config().secureKey), account,
                                      std::chrono::system_clock::now() + std::chrono::hours(1))};
  }
  std::optional<farmer::testing::RawResponse> request(std::string_view method,
                                                      std::string_view target, Headers headers = {},
                                                      std::string_view body = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return http::testing::roundTrip(served_->port(), method, target, std::move(headers), body);
  }
  // The same request as the front web server sends it, through the farmer's socket.
  std::optional<farmer::testing::RawResponse> fromFront(std::string_view method,
                                                        std::string_view target,
                                                        Headers headers = {},
                                                        std::string_view body = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return http::testing::roundTripUnix(frontSocket(), method, target, std::move(headers), body);
  }

  std::filesystem::path socketDir_;

  std::unique_ptr<farmer::testing::ServedFarmer> served_;
};

}  // namespace kelvane::farmer::accounts::testing
