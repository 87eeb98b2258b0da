// The two event streams of open pages: /wake (something may have changed) and /live-stream/
// (the output of one running check, as its box produces it).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/records.h"
#include "db/pool.h"
#include "farmer/live/output_streams.h"
#include "farmer/live/wake.h"
#include "http/server.h"

namespace kelvane::farmer::live {

// The box whose current assignment is exactly this job, or "".
using FindBox = std::function<std::string(const core::Job&)>;

class PageStreams {
 public:
  // db answers whether a queued job is still queued; findBox says which box holds a job.
  PageStreams(WakeSubscribers& wakes, OutputStreams& outputs, db::Querier& db, FindBox findBox,
              std::chrono::nanoseconds keepAlive);

  // /wake: a `wake` event per state change (a burst read late counts once) and a keep-alive
  // comment every keep-alive period, until the client leaves.
  void wakeStream(http::Request& req, http::Response& resp);

  // /live-stream/<job text>: "in queue" until a box holds the job, then its output as it
  // comes, then `done`. A job that finishes or is withdrawn while queued gets `done` at once.
  void liveStream(http::Request& req, http::Response& resp);

  http::Handler wakeHandler();
  http::Handler liveStreamHandler();

 private:
  // Waits for a box to hold the job, keeping the viewer's connection alive meanwhile. Answers
  // the box, or "" when the viewer left or the job ended first (after telling the viewer so).
  std::string waitForBox(const Context& ctx, http::Response& resp, const core::Job& job);

  WakeSubscribers& wakes_;
  OutputStreams& outputs_;
  db::Querier& db_;
  FindBox findBox_;
  std::chrono::nanoseconds keepAlive_;
};

}  // namespace kelvane::farmer::live
