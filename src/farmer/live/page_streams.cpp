/*
 * Serves two long-lived event streams to open pages. The wake stream turns state-change wakes into
 * events; the live stream parses a job from the path, waits for a box to hold it, then copies that
 * box's output to the viewer. Both sleep on a wake subscription with a keep-alive deadline and
 * stop when the context ends or a write fails. The subscribers, output registry and database are
 * held by reference, so they must outlive this object.
 */
#include "farmer/live/page_streams.h"

#include "core/jobname.h"
#include "farmer/jobs/runs.h"
#include "farmer/live/sse.h"
#include "log/log.h"

namespace kelvane::farmer::live {

namespace {

constexpr std::string_view kLivePrefix = "/live-stream/";

}  // namespace

PageStreams::PageStreams(WakeSubscribers& wakes, OutputStreams& outputs, db::Querier& db,
                         FindBox findBox, std::chrono::nanoseconds keepAlive)
    : wakes_(wakes),
      outputs_(outputs),
      db_(db),
      findBox_(std::move(findBox)),
      keepAlive_(keepAlive) {}

std::string PageStreams::waitForBox(const Context& ctx, http::Response& resp,
                                    const core::Job& job) {
  // Subscribing before the first lookup closes a gap: a box assigned between the lookup and the
  // wait still leaves a wake to be seen.
  WakeSubscription sub(wakes_);
  if (std::string box = findBox_(job); !box.empty()) return box;
  if (!sseEvent(resp, "", "in queue\n")) return "";
  auto period = keepAlive_;
  auto tick = Clock::now() + period;
  for (;;) {
    switch (sub.channel().wait(ctx, tick)) {
      case WakeChannel::Wait::kDone:
        return "";
      case WakeChannel::Wait::kTimedOut:
        if (!sseKeepAlive(resp)) return "";
        // The deadline moves only after a keep-alive. With a 30 s period, a wake at 20 s leaves
        // the next one due at 30 s, not 50 s.
        tick = Clock::now() + period;
        break;
      case WakeChannel::Wait::kWoken: {
        if (std::string box = findBox_(job); !box.empty()) return box;
        // A wake says only that something changed. With no box found, the database tells a job
        // still queued, which keeps waiting, from one that ended.
        auto live = jobs::jobIsLive(ctx, db_, job);
        if (!live) {
          if (ctx.done()) return "";
          // A failed check proves nothing about the job, so the viewer stays connected and the
          // next wake asks again.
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

void PageStreams::wakeStream(http::Request& req, http::Response& resp) {
  const Context& ctx = req.context();
  if (!sseStart(resp)) return;
  WakeSubscription sub(wakes_);
  auto period = keepAlive_;
  auto tick = Clock::now() + period;
  for (;;) {
    switch (sub.channel().wait(ctx, tick)) {
      case WakeChannel::Wait::kDone:
        return;
      case WakeChannel::Wait::kTimedOut:
        if (!sseKeepAlive(resp)) return;
        tick = Clock::now() + period;
        break;
      case WakeChannel::Wait::kWoken:
        if (ctx.done() || !sseEvent(resp, "wake", "")) return;
        break;
    }
  }
}

void PageStreams::liveStream(http::Request& req, http::Response& resp) {
  const Context& ctx = req.context();
  std::string_view text = req.path();
  // The clamp keeps a path shorter than the 13-character prefix from removing more than it has; it
  // becomes empty text for the parser.
  text.remove_prefix(std::min(text.size(), kLivePrefix.size()));
  auto job = core::parseJob(text);
  if (!job) {
    http::httpError(resp, 400, job.error().message());
    return;
  }
  // Parsing comes first because this sends status 200, after which a 400 can no longer be given.
  if (!sseStart(resp)) return;
  std::string box = waitForBox(ctx, resp, *job);
  if (box.empty()) return;

  auto reader = outputs_.get(ctx, box, *job);
  if (!reader) {
    (void)sseEvent(resp, "", "fetching output: " + reader.error().message() + "\n");
    (void)sseEvent(resp, "done", "");
    return;
  }
  SseWriter out(resp);
  for (;;) {
    auto piece = reader->read(32 * 1024);
    if (!piece || !*piece) break;
    if (!out.write(**piece)) return;
  }
  // The loop ends alike on an error and on the end of output. If the viewer's context ended, there
  // is nobody to send the held bytes or the final event to.
  if (ctx.done()) return;
  (void)out.finish();
  (void)sseEvent(resp, "done", "");
}

http::Handler PageStreams::wakeHandler() {
  // The handler captures this object by pointer, so the object must outlive it.
  return [this](http::Request& req, http::Response& resp) { wakeStream(req, resp); };
}

http::Handler PageStreams::liveStreamHandler() {
  return [this](http::Request& req, http::Response& resp) { liveStream(req, resp); };
}

}  // namespace kelvane::farmer::live
