// The farmer the dispatch, fanout and idle benchmarks measure: served over loopback HTTP on a
// database of theirs (bench::schemaDatabase), with /wake mounted without the sign-in guard that
// pages have, its background tasks running and its listener up; and the requests they send.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"
#include "farmer/farmer.h"
#include "http/router.h"
#include "http/server.h"

namespace kelvane::bench {

class ServedFarmer {
 public:
  // Serves a farmer on the database at dbURL whose boxes present boxToken. Fails when the
  // listener has not loaded the box mirror within 10 s.
  static Result<std::unique_ptr<ServedFarmer>> start(const Context& ctx, const std::string& dbURL,
                                                     std::string_view boxToken) {
    std::unique_ptr<ServedFarmer> s(new ServedFarmer());
    farmer::Config cfg;
    cfg.dbURL = dbURL;
    cfg.boxToken = std::string(boxToken);
    auto pool = db::Pool::open(ctx, cfg.dbURL, 0, cfg.dbLimits);
    if (!pool) return fail(pool.error());
    s->farmer_ = std::make_unique<farmer::Farmer>(std::move(cfg), std::move(*pool));
    s->router_.handle("/", s->farmer_->handler());
    s->router_.handle("/wake", s->farmer_->pageStreams().wakeHandler());
    s->server_ = std::make_unique<http::Server>(s->router_.handler());
    if (auto st = s->server_->listen("127.0.0.1", 0); !st) return fail(st.error());
    s->server_->start();
    // The listener's first load of the mirror wakes subscribers: from then on it listens.
    farmer::live::WakeSubscription booted(s->farmer_->wakes());
    s->farmer_->startBackground();
    if (booted.channel().wait(ctx, Clock::now() + std::chrono::seconds(10)) !=
        farmer::live::WakeChannel::Wait::kWoken) {
      return fail("the listener did not start");
    }
    return s;
  }
  ~ServedFarmer() { stop(); }

  farmer::Farmer& farmer() { return *farmer_; }
  uint16_t port() const { return server_->port(); }

  // Stops serving, then the farmer's background tasks.
  void stop() {
    if (server_) server_->stop();
    if (farmer_) farmer_->stop();
  }

 private:
  ServedFarmer() = default;
  std::unique_ptr<farmer::Farmer> farmer_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

// A box's POST of a JSON body to path.
inline std::string boxPost(std::string_view path, std::string_view token, std::string_view body) {
  std::string r =
      "POST " + std::string(path) + " HTTP/1.1\r\nHost: bench\r\nBox-Token: " + std::string(token) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  return r + std::string(body);
}

// A page opening its wake stream.
inline constexpr std::string_view kWakeRequest = "GET /wake HTTP/1.1\r\nHost: bench\r\n\r\n";

}  // namespace kelvane::bench
