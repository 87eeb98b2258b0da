// Server-sent events as the pages read them: every event's data is one JSON string on a single
// data line, and every event or keep-alive is flushed at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/response.h"

namespace kelvane::farmer::live {

// The event-stream headers, sent at once.
Status sseStart(http::Response& resp);

// One event, flushed: "event: <name>" when name is not empty, then "data:" for empty data or
// "data: <JSON string>", then an empty line.
Status sseEvent(http::Response& resp, std::string_view name, std::string_view data);

// ": keepalive" and an empty line, flushed.
Status sseKeepAlive(http::Response& resp);

// The live-stream writer: every piece written becomes one unnamed event, flushed at once. A
// character cut in two by a piece boundary is held back and sent whole with the next piece.
class SseWriter {
 public:
  explicit SseWriter(http::Response& resp) : resp_(resp) {}
  // Reports the whole piece as written.
  Result<size_t> write(std::string_view piece);
  // Sends what was held back, as it is.
  Status finish();

 private:
  http::Response& resp_;
  std::string held_;  // the start of a character whose rest has not come yet
};

}  // namespace kelvane::farmer::live
