#include "farmer/live/sse.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelvane::farmer::live {
namespace {

// Keeps what a response sends.
class CaptureSink : public http::detail::Sink {
 public:
  std::string formatHead(int status, const http::Headers& h) override {
    std::string out = "HTTP/1.1 " + std::to_string(status) + "\r\n";
    for (const auto& [k, v] : h.fields()) out += k + ": " + v + "\r\n";
    return out + "\r\n";
  }
  Status writeAll(std::string_view data) override {
    sent += data;
    return ok();
  }
  std::string sent;
};

// The body so far, with the chunk framing taken out.
std::string body(const std::string& sent) {
  std::string out;
  size_t pos = sent.find("\r\n\r\n") + 4;
  while (pos < sent.size()) {
    size_t eol = sent.find("\r\n", pos);
    size_t n = std::stoul(sent.substr(pos, eol - pos), nullptr, 16);
    out += sent.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

struct Fixture {
  Fixture() { resp.init(&sink, "GET", true, true, std::make_shared<Canceler>()); }
  CaptureSink sink;
  http::Response resp;
};

TEST(Sse, EventsAndKeepAlives) {
  Fixture f;
  ASSERT_TRUE(sseStart(f.resp));
  EXPECT_NE(f.sink.sent.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(f.sink.sent.find("Cache-Control: no-cache, no-store, no-transform\r\n"),
            std::string::npos);
  EXPECT_NE(f.sink.sent.find("X-Accel-Buffering: no\r\n"), std::string::npos);
  ASSERT_TRUE(sseEvent(f.resp, "wake", ""));
  ASSERT_TRUE(sseKeepAlive(f.resp));
  ASSERT_TRUE(sseEvent(f.resp, "", "in queue\n"));
  ASSERT_TRUE(sseEvent(f.resp, "done", ""));
  // Each event is flushed on its own, before the handler returns.
  EXPECT_EQ(body(f.sink.sent),
            "event: wake\ndata:\n\n: keepalive\n\ndata: \"in queue\\n\"\n\nevent: done\ndata:\n\n");
}

TEST(SseWriter, HoldsBackACharacterCutByAPieceBoundary) {
  Fixture f;
  ASSERT_TRUE(sseStart(f.resp));
  SseWriter w(f.resp);
  EXPECT_EQ(w.write("a\xe2\x9c"), 3u);  // whole piece reported as written
  EXPECT_EQ(w.write("\x93"), 1u);
  EXPECT_EQ(w.write("\xf0"), 1u);  // nothing but a held byte: no event
  EXPECT_EQ(w.write("\x9f\x98\x80z"), 4u);
  EXPECT_EQ(w.write("end\xc3"), 4u);
  ASSERT_TRUE(w.finish());  // the stream ended mid-character: sent as it is
  EXPECT_EQ(body(f.sink.sent),
            "data: \"a\"\n\n"
            "data: \"\xe2\x9c\x93\"\n\n"
            "data: \"\xf0\x9f\x98\x80z\"\n\n"
            "data: \"end\"\n\n"
            "data: \"\\ufffd\"\n\n");
}

}  // namespace
}  // namespace kelvane::farmer::live
