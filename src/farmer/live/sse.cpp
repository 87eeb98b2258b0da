/*
 * Formats server-sent events and turns raw output pieces into them. Each send writes one block and
 * flushes it, and a failed write is returned without flushing. SseWriter moves a trailing partial
 * UTF-8 character from one piece to the next, so a split character is not encoded in halves.
 */
#include "farmer/live/sse.h"

#include <fmt/core.h>

#include "base/json_text.h"

namespace kelvane::farmer::live {

namespace {

// How many bytes at the end of s start a character that the next piece may complete.
size_t incompleteTail(std::string_view s) {
  // Three bytes back suffice, as a UTF-8 character has at most four. For a text ending in E2 82,
  // the scan skips 82, finds E2 needing 3 bytes with 2 present, and returns 2.
  for (size_t back = 1; back <= 3 && back <= s.size(); back++) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    return need > back && c >= 0xc2 && c <= 0xf4 ? back : 0;
  }
  return 0;
}

}  // namespace

Status sseStart(http::Response& resp) {
  auto& h = resp.headers();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache, no-store, no-transform");
  h.set("X-Accel-Buffering", "no");
  resp.writeHeader(200);
  return resp.flush();
}

Status sseEvent(http::Response& resp, std::string_view name, std::string_view data) {
  std::string ev;
  if (!name.empty()) ev = fmt::format("event: {}\n", name);
  if (data.empty()) {
    ev += "data:\n\n";
  } else {
    // JSON escaping turns newlines into \n, so output cannot break the single data line.
    ev += "data: " + jsonString(data) + "\n\n";
  }
  if (auto st = resp.write(ev); !st) return st;
  return resp.flush();
}

Status sseKeepAlive(http::Response& resp) {
  if (auto st = resp.write(": keepalive\n\n"); !st) return st;
  return resp.flush();
}

Result<size_t> SseWriter::write(std::string_view piece) {
  std::string text = std::move(held_);
  held_.clear();
  text.append(piece);
  size_t tail = incompleteTail(text);
  held_ = text.substr(text.size() - tail);
  text.resize(text.size() - tail);
  // A piece may be nothing but a partial character; sending then would give an empty event.
  if (!text.empty()) {
    if (auto st = sseEvent(resp_, "", text); !st) return fail(st.error());
  }
  return piece.size();
}

Status SseWriter::finish() {
  if (held_.empty()) return ok();
  std::string rest = std::move(held_);
  held_.clear();
  return sseEvent(resp_, "", rest);
}

}  // namespace kelvane::farmer::live
