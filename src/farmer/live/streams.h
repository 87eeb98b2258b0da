// The two event streams of open pages: /wake (something may have changed) and /live-stream/
// (the output of one running check, as its box produces it).
#pragma once

#include "http/server.h"

namespace kelvane::farmer {
class Farmer;
}

namespace kelvane::farmer::live {

// /wake: a `wake` event per state change (a burst read late counts once) and a keep-alive
// comment every keep-alive period, until the client leaves.
void wakeStream(Farmer& f, http::Request& req, http::Response& resp);

// /live-stream/<job text>: "in queue" until a box holds the job, then its output as it comes,
// then `done`. A job that finishes or is withdrawn while queued gets `done` at once.
void liveStream(Farmer& f, http::Request& req, http::Response& resp);

http::Handler wakeHandler(Farmer& f);
http::Handler liveStreamHandler(Farmer& f);

}  // namespace kelvane::farmer::live
