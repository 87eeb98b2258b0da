#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/subprocess.h"
#include "farmer/render/moments.h"
#include "farmer/render/respond.h"
#include "farmer/render/section.h"
#include "farmer/render/views.h"
#include "http/router.h"
#include "http/server.h"
#include "http/testing.h"
#include "log/log.h"

namespace kelvane::farmer::render {
namespace testing {
const EmbedFS& testFiles();
}  // namespace testing

namespace {

using namespace std::chrono_literals;
using http::testing::roundTrip;

BaseLocals testBase() {
  return BaseLocals{"/static/a-11111111.css", "/static/a-22222222.js", "/static/a-33333333.png",
                    "<script>wake()</script>", "<script>follow()</script>"};
}

std::unique_ptr<Views> testViews() {
  auto v = Views::parse(testing::testFiles(), "views", testBase());
  EXPECT_TRUE(v) << v.error().message();
  return v ? std::move(*v) : nullptr;
}

TEST(Views, ParseErrors) {
  const EmbeddedFile broken[] = {{"views/a.wev", "%p\n"}, {"views/bad.wev", "%p\n    x\n"}};
  auto v = Views::parse(EmbedFS(broken), "views", {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "parsing bad.wev: bad.wev:2: expected indent 2, got 4");
  const EmbeddedFile none[] = {{"other/a.wev", "%p\n"}};
  v = Views::parse(EmbedFS(none), "views", {});
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message().starts_with("reading views: ")) << v.error().message();
}

TEST(Views, LookupAndBaseLocals) {
  auto views = testViews();
  ASSERT_TRUE(views);
  EXPECT_EQ(views->size(), 7u);
  auto missing = views->lookup("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no view \"nope\"");
  EXPECT_EQ(views->renderTo("nope", {}).error().message(), "no view \"nope\"");

  wev::Map m;
  m.set("count", 2);
  EXPECT_EQ(*views->renderTo("reporows", m), "<div data-live-base=\"/live\">repos: 2</div>\n");
  m.set("live_base", "/elsewhere");  // a caller's local hides the base one
  EXPECT_EQ(*views->renderTo("reporows", m), "<div data-live-base=\"/elsewhere\">repos: 2</div>\n");
}

TEST(Views, PageWrapsTheViewInTheLayout) {
  auto views = testViews();
  ASSERT_TRUE(views);
  wev::Map m;
  m.set("boxcount", 3);
  m.set("title", "ignored: the page's title wins");
  auto html = views->renderPage("boxes", "settings <&>", m);
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_EQ(*html,
            "<!DOCTYPE html>\n"
            "<meta content=\"width=device-width, initial-scale=1\" name=\"viewport\">\n"
            "<title>settings &lt;&amp;&gt;</title>\n"
            "<link href=\"/static/a-33333333.png\" rel=\"icon\" type=\"image/png\">\n"
            "<link href=\"/static/a-11111111.css\" rel=\"stylesheet\">\n"
            "<script async src=\"/static/a-22222222.js\"></script>\n"
            "<p>3 boxes</p>\n\n");
  // The same again, now with size hints from the first render.
  EXPECT_EQ(*views->renderPage("boxes", "settings <&>", m), *html);
}

TEST(Moments, Reltime) {
  const TimePoint now = std::chrono::system_clock::from_time_t(1800000000);
  struct Case {
    std::chrono::milliseconds ago;
    std::string want;
  };
  const Case cases[] = {
      {0ms, "<5s ago"},
      {4999ms, "<5s ago"},
      {5000ms, "5s ago"},
      {119000ms, "119s ago"},
      {120000ms, "2m ago"},
      {150000ms, "3m ago"},
      {std::chrono::milliseconds(7199000), "120m ago"},
      {std::chrono::milliseconds(7200000), "2h ago"},
      {std::chrono::milliseconds(47LL * 3600000), "47h ago"},
      {std::chrono::milliseconds(48LL * 3600000), "2d ago"},
      {std::chrono::milliseconds(static_cast<long long>(89.4 * 86400000)), "89d ago"},
      {std::chrono::milliseconds(static_cast<long long>(89.6 * 86400000)), "90d ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(reltime(now - c.ago, now), c.want) << c.ago.count();
  setenv("TZ", "UTC", 1);
  tzset();
  // Exactly 90 days: the month and the year of the moment.
  EXPECT_EQ(reltime(now - std::chrono::hours(24 * 90), now), "Oct 2026");
}

TEST(Moments, ISOInTheServersZone) {
  const TimePoint t = std::chrono::system_clock::from_time_t(1800000000) + 7ms;
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(isoTime(t), "2027-01-15T08:00:00.007Z");
  setenv("TZ", "XST-01:30", 1);
  tzset();
  EXPECT_EQ(isoTime(t), "2027-01-15T09:30:00.007+01:30");
  setenv("TZ", "YST+05", 1);
  tzset();
  EXPECT_EQ(isoTime(t), "2027-01-15T03:00:00.007-05:00");
  TimeCell c = at(t, t + 10s);
  EXPECT_EQ(c.ISO, "2027-01-15T03:00:00.007-05:00");
  EXPECT_EQ(c.Ago, "10s ago");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Respond, FragmentETagIgnoresTimeText) {
  std::string a = "<li><time datetime=\"2026-01-01T00:00:00.000Z\">5s ago</time></li>";
  std::string b = "<li><time datetime=\"2026-01-01T00:00:00.000Z\">7m ago</time></li>";
  std::string c = "<li><time datetime=\"2026-01-02T00:00:00.000Z\">5s ago</time></li>";
  std::string d = "<li><time datetime=\"2026-01-01T00:00:00.000Z\"></time></li>";
  EXPECT_EQ(fragmentETag(a), fragmentETag(b));
  EXPECT_EQ(fragmentETag(a), fragmentETag(d));
  EXPECT_NE(fragmentETag(a), fragmentETag(c));
  EXPECT_NE(fragmentETag(a), fragmentETag(a + " "));
  // Line feeds inside the element count as its text too; an unclosed one hashes as it is.
  EXPECT_EQ(fragmentETag("<time\nx>a\nb</time>"), fragmentETag("<time\nx></time>"));
  EXPECT_NE(fragmentETag("<time>a"), fragmentETag("<time>"));
  std::string etag = fragmentETag("");
  ASSERT_EQ(etag.size(), 34u);
  // SHA-256 of the empty text, its first 16 bytes.
  EXPECT_EQ(etag, "\"e3b0c44298fc1c149afbf4c8996fb924\"");
}

// A farmer-like server: the change page, its sections under the change's URL, and /live/.
struct Served {
  Served() : views(testViews()) {
    change.ID = "WEB-1F";
    change.Head = "0123456789abcdef0123456789abcdef01234567";
    sections["checks"] = Section{[this](http::Request&, const core::Change*) -> Result<wev::Map> {
                                   checksCalls++;
                                   return checksLocals();
                                 },
                                 nullptr};
    sections["diff"] = Section{[this](http::Request&, const core::Change*) -> Result<wev::Map> {
                                 diffCalls++;
                                 wev::Map m;
                                 m.set("patch", wev::Value::safeHTML("<span class=gi>+x</span>"));
                                 return m;
                               },
                               [](const core::Change& c) { return "\"" + c.Head + "\""; }};
    sections["failing"] = Section{[](http::Request&, const core::Change*) -> Result<wev::Map> {
                                    return fail("reading checks: connection refused");
                                  },
                                  nullptr};
    live["reporows"] = Section{[](http::Request&, const core::Change*) -> Result<wev::Map> {
                                 wev::Map m;
                                 m.set("count", 4);
                                 return m;
                               },
                               nullptr};
    live["boxes"] = Section{[](http::Request&, const core::Change*) -> Result<wev::Map> {
                              wev::Map m;
                              m.set("boxcount", 2);
                              return m;
                            },
                            nullptr};
    router.handle("/c/WEB-1F", [this](http::Request& req, http::Response& resp) {
      wev::Map m = checksLocals();
      m.set("checkoutcmd", "kelvane checkout WEB-1F");
      m.set("changeurl", "/c/WEB-1F");
      m.set("diffetag", "\"" + change.Head + "\"");
      m.set("patch", wev::Value::safeHTML("<span class=gi>+x</span>"));
      writePageStatus(*views, resp, req, 200, "change", change.ID, m);
    });
    router.handle("/c/WEB-1F/", [this](http::Request& req, http::Response& resp) {
      std::string name = req.path().substr(10);
      auto it = sections.find(name);
      if (it == sections.end()) {
        http::httpError(resp, 404, "404 page not found");
        return;
      }
      writeSection(*views, resp, req, name, it->second, &change);
    });
    router.handle("/broken", [this](http::Request& req, http::Response& resp) {
      writePageStatus(*views, resp, req, 200, "broken", "b", {});
    });
    router.handle("/live/", liveHandler(*views, live));
    server = std::make_unique<http::Server>(router.handler());
    auto st = server->listen("127.0.0.1", 0);
    EXPECT_TRUE(st) << st.error().message();
    server->start();
  }
  ~Served() { server->stop(); }

  wev::Map checksLocals() {
    std::lock_guard lock(mu);
    wev::Map m;
    std::vector<wev::Value> rows;
    for (int i = 0; i < 2; i++) {
      wev::Map row;
      row.set("kind", i == 0 ? "ok" : "fail");
      row.set("url", "/check/" + std::to_string(i));
      row.set("name", i == 0 ? "build <all>" : "lint");
      row.set("when", wev::value(m.keep(at(start, now + std::chrono::seconds(i)))));
      rows.push_back(wev::Value(m.keep(std::move(row))));
    }
    m.set("checks", std::move(rows));
    m.set("anychecks", true);
    return m;
  }

  std::unique_ptr<Views> views;
  core::Change change;
  SectionTable sections, live;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::atomic<int> checksCalls{0}, diffCalls{0};
  std::mutex mu;
  TimePoint start = std::chrono::system_clock::from_time_t(1800000000);
  TimePoint now = start + 10s;  // guarded by mu
};

// The inner HTML of the element whose opening tag is open, in a page.
std::string region(const std::string& page, const std::string& open, const std::string& close) {
  size_t a = page.find(open);
  if (a == std::string::npos) return "(no " + open + ")";
  a += open.size();
  size_t b = page.find(close, a);
  return page.substr(a, b - a);
}

TEST(Served, PageAndFragments) {
  Served s;
  uint16_t port = s.server->port();
  auto page = roundTrip(port, "GET", "/c/WEB-1F");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->headers.get("Content-Language"), "en");
  EXPECT_FALSE(page->headers.has("ETag"));
  EXPECT_TRUE(page->body.starts_with("<!DOCTYPE html>\n")) << page->body;
  EXPECT_NE(page->body.find("<title>WEB-1F</title>"), std::string::npos);
  EXPECT_NE(page->body.find("build &lt;all&gt;"), std::string::npos);
  EXPECT_NE(page->body.find("<script>wake()</script>"), std::string::npos);

  // A fragment is exactly its region of the whole page.
  auto checks = roundTrip(port, "GET", "/c/WEB-1F/checks");
  ASSERT_TRUE(checks);
  EXPECT_EQ(checks->status, 200);
  EXPECT_EQ(checks->headers.get("Content-Type"), "text/html; charset=utf-8");
  std::string etag = checks->headers.get("ETag");
  EXPECT_EQ(etag.size(), 34u);
  EXPECT_EQ(
      checks->body,
      region(page->body, "<section class=\"side-section live\" id=\"checks\">\n", "</section>"));
  auto diff = roundTrip(port, "GET", "/c/WEB-1F/diff");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->body, region(page->body,
                               "<section class=\"live\" data-etag=\"&#34;" + s.change.Head +
                                   "&#34;\" id=\"diff\">\n",
                               "</section>"));

  // The same ETag back: 304 and no body.
  auto again = roundTrip(port, "GET", "/c/WEB-1F/checks", {{"If-None-Match", etag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "");
  EXPECT_EQ(again->headers.get("ETag"), etag);

  // Only the ages moved: still 304.
  {
    std::lock_guard lock(s.mu);
    s.now += std::chrono::hours(3);
  }
  auto aged = roundTrip(port, "GET", "/c/WEB-1F/checks", {{"If-None-Match", etag}});
  ASSERT_TRUE(aged);
  EXPECT_EQ(aged->status, 304);
  auto fresh = roundTrip(port, "GET", "/c/WEB-1F/checks");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->body, checks->body);  // the ages did change
  EXPECT_EQ(fresh->headers.get("ETag"), etag);

  // A tag that differs in any character, a list of tags or a weak form: the whole fragment.
  std::string other = etag;
  other[5] = other[5] == 'a' ? 'b' : 'a';
  for (const std::string& inm :
       std::vector<std::string>{other, etag + ", " + other, "W/" + etag, "*"}) {
    auto r = roundTrip(port, "GET", "/c/WEB-1F/checks", {{"If-None-Match", inm}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << inm;
    EXPECT_EQ(r->headers.get("ETag"), etag);
    EXPECT_EQ(r->body, fresh->body);
  }
}

TEST(Served, SectionETagAnswersBeforeReadingLocals) {
  Served s;
  uint16_t port = s.server->port();
  std::string head = "\"" + s.change.Head + "\"";
  auto r = roundTrip(port, "GET", "/c/WEB-1F/diff");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("ETag"), head);  // the section's own, not a content hash
  EXPECT_EQ(s.diffCalls.load(), 1);
  r = roundTrip(port, "GET", "/c/WEB-1F/diff", {{"If-None-Match", head}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304);
  EXPECT_EQ(s.diffCalls.load(), 1);
  s.change.Head = "fedcba9876543210fedcba9876543210fedcba98";
  r = roundTrip(port, "GET", "/c/WEB-1F/diff", {{"If-None-Match", head}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(s.diffCalls.load(), 2);
}

TEST(Served, Failures) {
  Served s;
  uint16_t port = s.server->port();
  auto r = roundTrip(port, "GET", "/c/WEB-1F/failing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "reading checks: connection refused\n");

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int old = log::setOutputFd(p[1]);
  r = roundTrip(port, "GET", "/broken");
  log::setOutputFd(old);
  ::close(p[1]);
  char buf[4096];
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "template error\n");
  std::string logged(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_NE(logged.find("rendering broken: broken.wev: output eval"), std::string::npos) << logged;
}

TEST(Served, LiveSections) {
  Served s;
  uint16_t port = s.server->port();
  auto r = roundTrip(port, "GET", "/live/reporows");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<div data-live-base=\"/live\">repos: 4</div>\n");
  EXPECT_FALSE(r->headers.get("ETag").empty());
  r = roundTrip(port, "GET", "/live/boxes");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<p>2 boxes</p>\n");
  for (const char* path : {"/live/", "/live/nope", "/live/reporows/x", "/live/checks"}) {
    r = roundTrip(port, "GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n");
  }
}

}  // namespace
}  // namespace kelvane::farmer::render

namespace kelvane::farmer::render {
namespace {

// Run in a child process by the test below: renders a page twice.
TEST(TraceChild, RendersTwice) {
  if (!std::getenv("KELVANE_TRACE_CHILD")) GTEST_SKIP() << "run by Viewcover.FromTheEnvironment";
  auto views = testViews();
  ASSERT_TRUE(views);
  wev::Map m;
  m.set("boxcount", 1);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(views->renderPage("boxes", "t", m));
}

TEST(Viewcover, FromTheEnvironment) {
  auto run = [](std::string trace) {
    Command cmd{.argv = {"/proc/self/exe", "--gtest_filter=TraceChild.RendersTwice"},
                .env = {"KELVANE_TRACE_CHILD=1", "WEV_TRACE=" + trace}};
    auto r = runProcess(Context::background(), cmd);
    EXPECT_TRUE(r.ok()) << r.err;
    std::string traced;
    size_t pos = 0;
    while ((pos = r.out.find("wevtrace: ", pos)) != std::string::npos) {
      size_t eol = r.out.find('\n', pos);
      traced += r.out.substr(pos, eol + 1 - pos);
      pos = eol;
    }
    return traced;
  };
  EXPECT_EQ(run("1"), "wevtrace: farmer/views/boxes.wev\nwevtrace: farmer/views/page.wev\n");
  EXPECT_EQ(run(""), "");
}

}  // namespace
}  // namespace kelvane::farmer::render
