// A stand-in farmer for runner tests: a loopback HTTP server that records every request and
// answers through a function the test sets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "http/server.h"

namespace kelvane::runner::testing {

struct Seen {
  std::string path;
  std::string boxToken;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> jobHeaders;  // Box-ID, Job-*, X-Done
  std::string body;
  Clock::time_point at;
};

class FakeFarmer {
 public:
  // Answers one request: status and body (JSON answers get their content type).
  struct Answer {
    int status = 200;
    std::string body = "{\"message\":\"ok\"}";
  };
  using Handler = std::function<Answer(const Seen&, const Context&)>;

  explicit FakeFarmer(Handler h) : handler_(std::move(h)) {
    server_ = std::make_unique<http::Server>([this](http::Request& req, http::Response& resp) {
      req.setBodyLimit(64 << 20);
      Seen s{req.path(), req.header("Box-Token"), req.header("Content-Type"), {}, "", Clock::now()};
      for (const char* h : {"Box-ID", "Job-Repo", "Job-SHA", "Job-Dir", "Job-Name", "X-Done"}) {
        if (!req.header(h).empty()) s.jobHeaders.emplace_back(h, req.header(h));
      }
      if (auto b = req.readBody()) s.body = *b;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      cond_.notify_all();
      Answer a = handler_(s, req.context());
      resp.headers().set("Content-Type", "application/json; charset=utf-8");
      (void)resp.send(a.status, a.body);
    });
    (void)server_->listen("127.0.0.1", 0);
    server_->start();
  }
  ~FakeFarmer() { server_->stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  std::vector<Seen> seen(std::string_view path = {}) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (path.empty() || s.path == path) out.push_back(s);
    }
    return out;
  }

  // Waits until pred holds for the requests seen so far; false after within.
  bool waitFor(const std::function<bool(const std::vector<Seen>&)>& pred,
               std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cond_.wait_for(lock, within, [&] { return pred(seen_); });
  }

 private:
  Handler handler_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace kelvane::runner::testing
