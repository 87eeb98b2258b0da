// Test support for the farmer's HTTP side: a Farmer with shortened waits served on a loopback
// port, counting the requests its handlers are still busy with. A served farmer needs the
// test cluster (tests in *_db_test.cpp files).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/testing.h"
#include "farmer/farmer.h"
#include "http/router.h"
#include "http/server.h"
#include "http/testing.h"

namespace kelvane::farmer::testing {

using namespace std::chrono_literals;
using http::testing::Conn;
using http::testing::RawResponse;

inline constexpr std::string_view kBoxToken = "box-secret";
inline constexpr std::string_view kSHA = "0123456789abcdef0123456789abcdef01234567";

inline Config testConfig() {
  Config c;
  c.secureKey = "secure";
  c.boxToken = std::string(kBoxToken);
  c.pushToken = "push";
  c.baseURL = *parseURL("http://127.0.0.1:1");
  c.listenHost = "127.0.0.1";
  c.gitRoot = "/nonexistent/kelvane-farmer-test";  // no repos are hosted here
  c.credFile = c.gitRoot + "/.github-credentials";
  c.timing.longPoll = 30s;
  c.timing.keepAlive = 30s;
  return c;
}

// A farmer behind a server on 127.0.0.1; active() counts handler calls that have not returned.
// With streams, /wake and /live-stream/ are mounted without the sign-in guard that pages will
// have, so tests reach them.
class ServedFarmer {
 public:
  // On the database of pool.
  ServedFarmer(Config cfg, std::unique_ptr<db::Pool> pool, bool streams = false)
      : ServedFarmer(nullptr, std::move(cfg), std::move(pool), streams) {}
  // On an empty database of its own: without tables every statement fails, so a request that
  // reaches the database answers 500. For what the farmer answers before it asks the database.
  explicit ServedFarmer(Config cfg, bool streams = false)
      : ServedFarmer(emptyDatabase(), std::move(cfg), nullptr, streams) {}
  ~ServedFarmer() {
    server_->stop();
    farmer_.stop();
  }

  Farmer& farmer() { return farmer_; }
  uint16_t port() const { return server_->port(); }
  int active() const { return active_.load(); }

  // Waits until exactly n handler calls are running; false on time-out.
  bool waitActive(int n, std::chrono::milliseconds within = 2s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (active_.load() != n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  static std::unique_ptr<db::testing::TestDb> emptyDatabase() {
    auto db = db::testing::TestDb::create();
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  // A pool of its own on own (the Farmer owns its pool), else pool.
  static std::unique_ptr<db::Pool> poolFor(const db::testing::TestDb* own,
                                           std::unique_ptr<db::Pool> pool) {
    if (!own) return pool;
    auto opened = db::Pool::open(own->url());
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }

  ServedFarmer(std::unique_ptr<db::testing::TestDb> own, Config cfg, std::unique_ptr<db::Pool> pool,
               bool streams)
      : ownDb_(std::move(own)), farmer_(std::move(cfg), poolFor(ownDb_.get(), std::move(pool))) {
    http::Handler h = farmer_.handler();
    if (streams) {
      router_.handle("/", h);
      router_.handle("/wake", farmer_.pageStreams().wakeHandler());
      router_.handle("/live-stream/", farmer_.pageStreams().liveStreamHandler());
      h = router_.handler();
    }
    server_ = std::make_unique<http::Server>([this, h](http::Request& req, http::Response& resp) {
      active_++;
      h(req, resp);
      active_--;
    });
    auto st = server_->listen("127.0.0.1", 0);
    EXPECT_TRUE(st) << st.error().message();
    // As the farmer does: the front's socket beside the port.
    if (const Config& c = farmer_.config(); !c.listenSocket.empty()) {
      st = server_->listenUnix(c.listenSocket, c.listenSocketGroup);
      EXPECT_TRUE(st) << st.error().message();
    }
    server_->start();
  }

  std::unique_ptr<db::testing::TestDb> ownDb_;  // before farmer_: dropped once its pool is gone
  Farmer farmer_;
  http::Router router_;
  std::atomic<int> active_{0};
  std::unique_ptr<http::Server> server_;
};

// A raw request with the box token (unless token is empty), body sent as it is.
inline std::string boxRequest(std::string_view path, std::string_view body,
                              std::string_view token = kBoxToken,
                              std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n";
  if (!token.empty()) req += "Box-Token: " + std::string(token) + "\r\n";
  for (auto& [k, v] : extra) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return req;
}

// A request as the server would hand it to a handler, without a connection.
inline std::unique_ptr<http::Request> testRequest(
    std::string method, std::string target,
    std::vector<std::pair<std::string, std::string>> headers,
    std::string remote = "10.1.2.3:5555") {
  http::Request::Parts p;
  p.method = std::move(method);
  p.target = std::move(target);
  p.remoteAddr = std::move(remote);
  for (auto& [k, v] : headers) p.headers.add(k, v);
  auto req = std::make_unique<http::Request>();
  auto st = req->init(std::move(p), Context::background(), nullptr, 1 << 20);
  EXPECT_TRUE(st);
  return req;
}

inline std::string getRequest(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

inline core::Job testJob(std::string name = "test") {
  return core::Job{.Repo = "web", .SHA = std::string(kSHA), .Dir = "/", .Name = std::move(name)};
}

// Sets the mirror of assignments to one box holding job, as the notification loop would.
inline void assign(Farmer& f, const std::string& box, const core::Job& job) {
  boxes::BoxStateMap m;
  m[box] = core::BoxState{.ID = box, .Job = job};
  f.boxStates().replace(std::move(m));
}

inline std::string jobJSON(const core::Job& j) {
  return "{\"Repo\":\"" + j.Repo + "\",\"SHA\":\"" + j.SHA + "\",\"Dir\":\"" + j.Dir +
         "\",\"Name\":\"" + j.Name + "\"}";
}

}  // namespace kelvane::farmer::testing
