/*
 * Serves the wake and live-output event streams as free functions that take what they need from a
 * Farmer: wake subscribers, box lookup, database, output registry and keep-alive period. A live
 * stream goes through parsing, waiting for a box, and copying output until the reader ends. The
 * wake stream just repeats wait and send. Each request runs its own loop with its own
 * subscription, and a failed send to the viewer ends it.
 */
#include "farmer/live/streams.h"

#include "core/jobname.h"
#include "farmer/farmer.h"
#include "farmer/jobs/runs.h"
#include "farmer/live/sse.h"
#include "log/log.h"

namespace kelvane::farmer::live {

namespace {

constexpr std::string_view kLivePrefix = "/live-stream/";

// Waits for a box to hold the job, keeping the viewer's connection alive meanwhile. Answers the
// box, or "" when the viewer left or the job ended first (after telling the viewer so).
std::string waitForBox(Farmer& f, const Context& ctx, http::Response& resp, const core::Job& job) {
  // Has to exist before findBox is asked, or an assignment made just after a negative answer could
  // go unnoticed until some later wake.
  boxes::WakeSubscription sub(f.wakeSubscribers());
  if (std::string box = f.findBox(job); !box.empty()) return box;
  if (!sseEvent(resp, "", "in queue\n")) return "";
  auto period = f.config().timing.keepAlive;
  auto tick = Clock::now() + period;
  for (;;) {
    switch (sub.channel().wait(ctx, tick)) {
      case boxes::WakeChannel::Wait::kDone:
        return "";
      case boxes::WakeChannel::Wait::kTimedOut:
        if (!sseKeepAlive(resp)) return "";
        // Counted from the keep-alive just sent; wakes leave it alone, so frequent wakes cannot
        // push keep-alives back indefinitely.
        tick = Clock::now() + period;
        break;
      case boxes::WakeChannel::Wait::kWoken: {
        // The box lookup goes first, so the database is asked only when no box holds the job.
        if (std::string box = f.findBox(job); !box.empty()) return box;
        auto live = jobs::jobIsLive(ctx, f.db(), job);
        if (!live) {
          // A query that failed because the viewer left is not worth logging; other failures are
          // logged and the wait goes on.
          if (ctx.done()) return "";
          log::error(ctx, live.error(), "jobIsLive");
        } else if (!*live) {
          (void)sseEvent(resp, "done", "");
          return "";
        }
        break;
      }
    }
  }
}

}  // namespace

void wakeStream(Farmer& f, http::Request& req, http::Response& resp) {
  const Context& ctx = req.context();
  if (!sseStart(resp)) return;
  // Subscribed only once the headers are out, so a client already gone costs no subscription.
  boxes::WakeSubscription sub(f.wakeSubscribers());
  auto period = f.config().timing.keepAlive;
  auto tick = Clock::now() + period;
  for (;;) {
    switch (sub.channel().wait(ctx, tick)) {
      case boxes::WakeChannel::Wait::kDone:
        return;
      case boxes::WakeChannel::Wait::kTimedOut:
        if (!sseKeepAlive(resp)) return;
        tick = Clock::now() + period;
        break;
      case boxes::WakeChannel::Wait::kWoken:
        if (ctx.done() || !sseEvent(resp, "wake", "")) return;
        break;
    }
  }
}

void liveStream(Farmer& f, http::Request& req, http::Response& resp) {
  const Context& ctx = req.context();
  std::string_view text = req.path();
  text.remove_prefix(std::min(text.size(), kLivePrefix.size()));
  auto job = core::parseJob(text);
  if (!job) {
    http::httpError(resp, 400, job.error().message());
    return;
  }
  // From here the status is fixed at 200, so later problems, such as another viewer already
  // watching this job, are reported as event text followed by done.
  if (!sseStart(resp)) return;
  std::string box = waitForBox(f, ctx, resp, *job);
  // An empty box needs no further event: either the viewer is gone or waitForBox has already sent
  // done.
  if (box.empty()) return;

  auto reader = f.outputStreams().get(ctx, box, *job);
  if (!reader) {
    (void)sseEvent(resp, "", "fetching output: " + reader.error().message() + "\n");
    (void)sseEvent(resp, "done", "");
    return;
  }
  SseWriter out(resp);
  for (;;) {
    auto piece = reader->read(32 * 1024);
    if (!piece || !*piece) break;
    // Returning destroys the reader, which unregisters the stream and frees a box blocked on its
    // next chunk.
    if (!out.write(**piece)) return;
  }
  // Separates a departed viewer from finished output, since both end the loop. Only the latter
  // gets the held-back bytes and then done, in that order.
  if (ctx.done()) return;
  (void)out.finish();
  (void)sseEvent(resp, "done", "");
}

http::Handler wakeHandler(Farmer& f) {
  // Captures the Farmer by reference, so it must outlive the returned handler.
  return [&f](http::Request& req, http::Response& resp) { wakeStream(f, req, resp); };
}

http::Handler liveStreamHandler(Farmer& f) {
  return [&f](http::Request& req, http::Response& resp) { liveStream(f, req, resp); };
}

}  // namespace kelvane::farmer::live
