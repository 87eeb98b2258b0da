/*
 * Checks that assets get URLs made from their content and are then served over HTTP. Content is
 * added to an Assets object, which returns the URL, and is then mounted on a router behind a real
 * server on a free local port. The requests cover the type, the date, a conditional request, a
 * range and an unknown name.
 */
#include "farmer/assets.h"

#include <gtest/gtest.h>

#include "http/testing.h"
#include "http/serve_content.h"
#include "http/server.h"

namespace kelvane::farmer {
namespace {

using namespace std::chrono_literals;

TEST(AssetURL, NamedAfterTheContent) {
  EXPECT_EQ(assetURL("body{color:red}", "css"), "/static/a-6700e3e5.css");
  EXPECT_EQ(assetURL("body{color:red}", "css"), assetURL("body{color:red}", "css"));
  EXPECT_EQ(assetURL("body{color:blue}", "css"), "/static/a-edd03786.css");
  EXPECT_EQ(assetURL("", "js"), "/static/a-d41d8cd9.js");
}

TEST(Assets, ServedWithTypeDateConditionsAndRanges) {
  static const std::string css = "body{color:red}";
  // The length is given so that the string holds exactly the eight signature bytes before "pixels"
  // is added.
  static const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  Assets assets;
  std::string cssURL = assets.add("css", css);
  std::string pngURL = assets.add("png", png);
  http::Router router;
  assets.mount(router);
  http::Server server(router.handler());
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  uint16_t port = server.port();

  auto r = http::testing::roundTrip(port, "GET", cssURL);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, css);
  EXPECT_EQ(r->headers.get("Content-Type"), "text/css; charset=utf-8");
  // Assets carry the start time of the process as their date; sending it back unchanged below
  // gives 304.
  std::string modified = http::formatHTTPDate(processStart());
  EXPECT_EQ(r->headers.get("Last-Modified"), modified);

  r = http::testing::roundTrip(port, "GET", pngURL);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("Content-Type"), "image/png");
  EXPECT_EQ(r->body, png);

  r = http::testing::roundTrip(port, "GET", cssURL, {{"If-Modified-Since", modified}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304);

  // Both ends of a byte range are included, so 0-3 is four bytes: "body".
  r = http::testing::roundTrip(port, "GET", cssURL, {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "body");

  // Only the content's own name is served.
  r = http::testing::roundTrip(port, "GET", assetURL("other", "css"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  server.stop();
}

}  // namespace
}  // namespace kelvane::farmer
