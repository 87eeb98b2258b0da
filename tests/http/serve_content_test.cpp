/*
 * Checks date parsing and content types by direct calls, then serves one 16-byte text through
 * serveContent and compares what a client receives. SetUp registers the route and starts the
 * server, so a fixture test just calls get() with its request headers. The tables of conditional
 * and range requests rest on one fixed modification time and one fixed text, which the expected
 * dates and offsets are worked out from.
 */
#include "http/serve_content.h"

#include <gtest/gtest.h>

#include "http/testing.h"
#include "http/router.h"

namespace kelvane::http {
namespace {

using namespace std::chrono_literals;
using testing::roundTrip;
using SysClock = std::chrono::system_clock;

TEST(HTTPDate, FormatsAndParsesEveryForm) {
  auto t = SysClock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(formatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // One instant in three layouts. The two-digit year 94 has to be read as 1994, or the second
  // would differ.
  for (std::string s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseHTTPDate(s), t) << s;
  }
  EXPECT_FALSE(parseHTTPDate("yesterday"));
  EXPECT_FALSE(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

TEST(ContentType, ByExtension) {
  // The extension is matched without regard to case, as logo.PNG shows, and in the last path
  // element alone: the dot in dir.css/file does not count, so the general type applies.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a-1234abcd.css", "text/css; charset=utf-8"},
      {"static/app.js", "text/javascript; charset=utf-8"},
      {"logo.PNG", "image/png"},
      {"x.svg", "image/svg+xml"},
      {"noext", "application/octet-stream"},
      {"dir.css/file", "application/octet-stream"},
  };
  for (auto& c : cases) EXPECT_EQ(contentTypeByName(c.name), c.want) << c.name;
}

class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("/a.css", [this](Request& req, Response& resp) {
      // Serves the fixture's members through this, so the server has to be stopped before they are
      // destroyed; TearDown sees to that.
      serveContent(req, resp, "a.css", modtime_, content_);
    });
    server_ = std::make_unique<Server>(router_.handler());
    ASSERT_TRUE(server_->listen("127.0.0.1", 0));
    server_->start();
  }
  void TearDown() override { server_->stop(); }
  std::optional<testing::RawResponse> get(std::vector<std::pair<std::string, std::string>> headers,
                                          std::string method = "GET") {
    return roundTrip(server_->port(), method, "/a.css", std::move(headers));
  }

  const std::string content_ = "0123456789abcdef";  // 16 bytes
  // An HTTP date has no room for the 250 ms. If they were not dropped in comparisons, modText_
  // sent back as If-Modified-Since would look older than the content and give 200 instead of 304.
  const SysClock::time_point modtime_ = SysClock::from_time_t(1700000000) + 250ms;
  const std::string modText_ = "Tue, 14 Nov 2023 22:13:20 GMT";
  Router router_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServeContentTest, WholeContentWithTypeAndLastModified) {
  auto r = get({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, content_);
  EXPECT_EQ(r->headers.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(r->headers.get("Last-Modified"), modText_);
  EXPECT_EQ(r->headers.get("Accept-Ranges"), "bytes");
  // HEAD reports the length of the 16 bytes that GET would send.
  auto h = get({}, "HEAD");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers.get("Content-Length"), "16");
}

TEST_F(ServeContentTest, ConditionalRequests) {
  struct Case {
    std::string header, value;
    int status;
  } cases[] = {
      // The modification time counts in whole seconds, as the header carries it.
      {"If-Modified-Since", modText_, 304},
      {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:21 GMT", 304},
      {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 412},
      {"If-Unmodified-Since", modText_, 200},
  };
  // A date that cannot be read counts as no condition, hence the 200 for "not a date".
  for (auto& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    auto r = get({{c.header, c.value}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(r->body, "");
      EXPECT_FALSE(r->headers.has("Content-Type"));
    }
  }
}

TEST_F(ServeContentTest, Ranges) {
  // Both ends of a range are inclusive: 0-3 is four bytes, and -4 means the last four, from 16 - 4
  // = 12 to 15. An end beyond the content is cut to 15, and a suffix longer than the content gives
  // all of it. Two ranges at once are answered with the whole content and a 200.
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/16"},
      {"bytes=10-", 206, "abcdef", "bytes 10-15/16"},
      {"bytes=-4", 206, "cdef", "bytes 12-15/16"},
      {"bytes=-100", 206, content_, "bytes 0-15/16"},
      {"bytes=14-99", 206, "ef", "bytes 14-15/16"},
      {"bytes=0-1,4-5", 200, content_, ""},
      {"bytes=16-", 416, "invalid range: failed to overlap\n", "bytes */16"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=x-", 416, "invalid range\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = get({{"Range", c.range}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers.get("Content-Range"), c.contentRange);
  }
  // A range asked for an older version is ignored.
  auto stale = get({{"Range", "bytes=0-3"}, {"If-Range", "Tue, 14 Nov 2023 22:00:00 GMT"}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body, content_);
  // With the date from Last-Modified the client's copy is current, so the range applies.
  auto fresh = get({{"Range", "bytes=0-3"}, {"If-Range", modText_}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 206);
}

}  // namespace
}  // namespace kelvane::http
