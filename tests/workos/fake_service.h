// A stand-in for the single sign-on service's API, served on 127.0.0.1: POST /sso/token
// exchanges the codes a test registered for their answers, as the service does (form body,
// client credentials checked, JSON answer), and remembers every request it saw.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/server.h"
#include "http/url.h"

namespace kelvane::workos::testing {

inline constexpr std::string_view kClientID = "client_01TEST";
inline constexpr std::string_view kAPIKey = "sk_test_do-not-show-me-0123456789";
inline constexpr std::string_view kOrg = "org_01OURS";

// A token answer as the service writes it, with the keys a client must ignore.
inline std::string profileAnswer(std::string_view id, std::string_view email,
                                 std::string_view first, std::string_view last,
                                 std::string_view org = kOrg) {
  nlohmann::json j = {{"access_token", "01DMEK0J53CVMC32CK5SE0KZ8Q"},
                      {"profile",
                       {{"object", "profile"},
                        {"id", id},
                        {"connection_id", "conn_01E4ZCR3C56J083X43JQXF3JK5"},
                        {"connection_type", "GoogleOAuth"},
                        {"organization_id", org},
                        {"email", email},
                        {"first_name", first},
                        {"last_name", last},
                        {"idp_id", "00u1a0ufowBJlzPlk357"},
                        {"raw_attributes", nlohmann::json::object()}}}};
  return j.dump();
}

class FakeService {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  // What a request to the service carried.
  struct Seen {
    std::string method, path, contentType;
    http::Values form;
  };

  FakeService() {
    server_ = std::make_unique<http::Server>(
        [this](http::Request& req, http::Response& resp) { serve(req, resp); });
    EXPECT_TRUE(server_->listen("127.0.0.1", 0));
    server_->start();
  }
  ~FakeService() {
    hold(false);
    server_->stop();
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // The answer to a token request for code (with good client credentials).
  void answer(std::string code, Answer a) {
    std::lock_guard lock(mu_);
    answers_[std::move(code)] = std::move(a);
  }
  // While held, token requests wait (until released or the service stops).
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(http::Request& req, http::Response& resp) {
    Seen s{req.method(), req.path(), req.header("Content-Type"), {}};
    auto body = req.readBody();
    if (body) s.form = http::parseQuery(*body);
    std::unique_lock lock(mu_);
    seen_.push_back(s);
    cv_.wait(lock, [this] { return !held_; });
    resp.headers().set("Content-Type", "application/json");
    if (s.method != "POST" || s.path != "/sso/token") {
      (void)resp.send(404, R"({"message":"Not Found"})");
      return;
    }
    if (s.form.get("client_id") != kClientID || s.form.get("client_secret") != kAPIKey ||
        s.form.get("grant_type") != "authorization_code") {
      (void)resp.send(401, R"({"error":"invalid_client","error_description":"Invalid client"})");
      return;
    }
    auto it = answers_.find(s.form.get("code"));
    if (it == answers_.end()) {
      (void)resp.send(
          400,
          R"({"error":"invalid_grant","error_description":"The code has expired or is invalid."})");
      return;
    }
    (void)resp.send(it->second.status, it->second.body);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::map<std::string, Answer, std::less<>> answers_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace kelvane::workos::testing
