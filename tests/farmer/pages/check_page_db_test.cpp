// The check page and retry against PostgreSQL, rendered by the farmer's own views: live runs,
// stored output (escaped), the retry form only on the head of an open change, and retry's
// answers for the page, the page script and the API.
#include <gtest/gtest.h>

#include "farmer/pages/check_page.h"
#include "farmer/site.h"
#include "http/router.h"
#include "http/server.h"
#include "http/testing.h"
#include "schema_fixture.h"

namespace kelvane::farmer {
// Declared by hand, so a change to the function's name, namespace or parameters must be repeated
// here, or the test no longer links.
const EmbedFS& webFiles();
}

namespace kelvane::farmer::testing {
namespace {

using http::testing::roundTrip;

// The two commits differ in their first eight digits, so a page that shows the short form,
// 01234567 for this one, cannot be mistaken for a page about kOld.
const std::string kHead = "0123456789abcdef0123456789abcdef01234567";
const std::string kOld = "89abcdef0123456789abcdef0123456789abcdef";
// The address the pages believe they live at, not the one the test server listens on. Referer
// headers and expected Locations are built from it.
const std::string kSelf = "http://farmer.test";

// Drives the check page and retry over real HTTP on the loopback. Each test starts with one
// change, number 1 (WEB-1), whose head is kHead, and queues the runs it needs itself.
class CheckPageDb : public SchemaTest {
 protected:
  // Built in order of use: the Deps dereference views_, the routes call through pages_, and the
  // server starts last, when everything a request touches is in place.
  void SetUp() override {
    SchemaTest::SetUp();
    seedChanges({{1, "WEB-1", kHead}});
    // The last value is the script tag that LiveRun expects on a live page and StoredOutput
    // expects to be missing from a stored one.
    auto v = render::Views::parse(
        webFiles(), "views", {"/a.css", "/a.js", "/a.png", "", "<script src=\"/o.js\"></script>"});
    ASSERT_TRUE(v) << v.error().message();
    views_ = std::move(*v);
    pages_ = std::make_unique<pages::CheckPages>(pages::CheckPages::Deps{
        .views = *views_,
        .db = pool(),
        .selfURL = [](std::string_view path) { return kSelf + "/" + std::string(path); },
        .redirect = [](http::Response& resp, http::Request& req,
                       std::string_view url) { farmer::redirect(resp, req, url); }});
    router_.handle("/checks/",
                   [this](http::Request& q, http::Response& r) { pages_->checkHandler(q, r); });
    router_.handle("/retry",
                   [this](http::Request& q, http::Response& r) { pages_->retryHandler(q, r); });
    server_ = std::make_unique<http::Server>(router_.handler());
    // Port 0 lets the system pick a free port, so parallel runs do not collide; get() and retry()
    // ask the server which one it was.
    ASSERT_TRUE(server_->listen("127.0.0.1", 0));
    server_->start();
  }
  // Stops serving while pages_ and views_ still exist; the members are destroyed only later, with
  // the fixture.
  void TearDown() override { server_->stop(); }

  // The newest run of the job, since each successful retry adds another under the same sha, dir
  // and name. max() returns one row even when nothing matches, so row 0 is there to read.
  int64_t runOf(const std::string& sha, const std::string& dir, const std::string& name) {
    return must("SELECT max(id) FROM run WHERE sha = $1 AND dir = $2 AND name = $3",
                {sha, dir, name})[0]
        .int64(0);
  }
  // Ends a queued job the way a finished run does, through finalize_job, and stores its output as
  // bytes. The job's row is gone afterwards, which RetryRefusals counts on. The ASSERT leaves only
  // this helper, so the calling test carries on after a failure here.
  void finish(const std::string& sha, const std::string& dir, const std::string& name,
              const std::string& state, const std::string& output) {
    db::Rows r = run("finalize_job",
                     {"web", sha, dir, name, state, "", int64_t{10}, db::Param::bytes(output)});
    ASSERT_EQ(r.size(), 1u);
  }
  // A failed round trip is recorded and an empty response returned, so the caller's checks fail in
  // turn instead of dereferencing nothing.
  http::testing::RawResponse get(const std::string& path) {
    auto r = roundTrip(server_->port(), "GET", path);
    EXPECT_TRUE(r);
    return r ? *r : http::testing::RawResponse{};
  }
  // The path /retry carries no run id: the caller names the run through a Referer header or a JSON
  // body.
  http::testing::RawResponse retry(std::vector<std::pair<std::string, std::string>> headers,
                                   std::string_view body = {}) {
    auto r = roundTrip(server_->port(), "POST", "/retry", std::move(headers), body);
    EXPECT_TRUE(r);
    return r ? *r : http::testing::RawResponse{};
  }
  // Serves both as the header a check page would send and as the Location expected back.
  std::string referer(int64_t run) { return kSelf + "/checks/" + std::to_string(run); }

  // Members are destroyed in reverse order, so the server goes before the router, the pages and
  // the views its handlers use.
  std::unique_ptr<render::Views> views_;
  std::unique_ptr<pages::CheckPages> pages_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Text that is no number is a 400 in plain text; a well-formed id without a run is a 404 with a
// rendered page.
TEST_F(CheckPageDb, BadAndUnknownRuns) {
  auto r = get("/checks/abc");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "parsing \"abc\": invalid syntax\n");
  r = get("/checks/999");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(has(r.body, "<title>not found</title>")) << r.body;
}

TEST_F(CheckPageDb, LiveRun) {
  // Queued and never finished, so the run counts as live. The names hold characters with a meaning
  // in URLs: left bare, "?" would start a query and "#" a fragment. Encoded, "x?#%" becomes
  // x%3F%23%25 and "/a b" becomes /a%20b, its slash kept.
  queue(kHead, "/a b", {"x?#%"});
  auto r = get("/checks/" + std::to_string(runOf(kHead, "/a b", "x?#%")));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "<title>WEB-1 /a b x?#%</title>")) << r.body;
  EXPECT_TRUE(has(r.body, "id=\"live-output\""));
  EXPECT_TRUE(has(r.body, "id=\"live-eof\""));
  // Each part of the stream's address is encoded, so the job survives the trip; the page's
  // follower reads it from the output's element, since no script is written into the page.
  EXPECT_TRUE(has(r.body, "data-stream=\"/live-stream/web/" + kHead + "/a%20b/x%3F%23%25\""))
      << r.body;
  EXPECT_TRUE(has(r.body, "<script src=\"/o.js\">"));
  EXPECT_FALSE(has(r.body, "action=\"/retry\""));  // a live run is not retried from its page
  EXPECT_TRUE(has(r.body, "href=\"/change/WEB-1/" + kHead + "\""));
}

// Three finished runs cover output with markup in it, no output at all, and a job outside the root
// directory.
TEST_F(CheckPageDb, StoredOutput) {
  queue(kHead, "/", {"lint", "quiet"});
  queue(kHead, "/web", {"test"});
  finish(kHead, "/", "lint", "failure", "<b>bold</b> & more\n");
  finish(kHead, "/", "quiet", "success", "");
  finish(kHead, "/web", "test", "success", "ok\n");

  auto r = get("/checks/" + std::to_string(runOf(kHead, "/", "lint")));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "<title>WEB-1 lint</title>"));
  EXPECT_TRUE(has(r.body, "&lt;b&gt;bold&lt;/b&gt; &amp; more")) << r.body;
  // The escaped form being present does not rule out a raw copy elsewhere on the page, so that is
  // checked separately.
  EXPECT_FALSE(has(r.body, "<b>bold"));
  EXPECT_FALSE(has(r.body, "live-output"));
  EXPECT_FALSE(has(r.body, "<script src=\"/o.js\">"));
  // The same form works without the page script through action and with it through ajax-post.
  EXPECT_TRUE(has(r.body, "action=\"/retry\""));
  EXPECT_TRUE(has(r.body, "ajax-post=\"/retry\""));

  r = get("/checks/" + std::to_string(runOf(kHead, "/", "quiet")));
  EXPECT_TRUE(has(r.body, "(no output stored for this run)"));
  r = get("/checks/" + std::to_string(runOf(kHead, "/web", "test")));
  // A directory other than the root appears in the title with its slash, "/web test", while the
  // label joins it to the job as web/test.
  EXPECT_TRUE(has(r.body, "<title>WEB-1 /web test</title>"));
  EXPECT_TRUE(has(r.body, ">web/test<"));
}

TEST_F(CheckPageDb, NoChange) {
  queue(kHead, "/", {"build"});
  finish(kHead, "/", "build", "success", "");
  // A newer push: no change has this commit as its head any more.
  must("UPDATE change SET head = $1 WHERE num = 1", {kOld});
  auto r = get("/checks/" + std::to_string(runOf(kHead, "/", "build")));
  ASSERT_EQ(r.status, 200);
  // With no change to name, the title falls back to the first eight digits of the commit, which is
  // also shown as plain text instead of the link LiveRun finds.
  EXPECT_TRUE(has(r.body, "<title>01234567 build</title>")) << r.body;
  EXPECT_FALSE(has(r.body, "action=\"/retry\""));  // not the head of an open change
  EXPECT_TRUE(has(r.body, "<span>01234567</span>"));
}

// Follows one job through three runs: a retry makes a new run only once the latest one has
// finished.
TEST_F(CheckPageDb, Retry) {
  queue(kHead, "/", {"lint"});
  int64_t first = runOf(kHead, "/", "lint");
  // Still queued: retry leads back to the same run.
  auto r = retry({{"Referer", referer(first)}});
  // After a 303 the browser fetches the target with GET, so reloading the page does not post the
  // retry again.
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers.get("Location"), referer(first));

  finish(kHead, "/", "lint", "failure", "nope\n");
  // Posted by the page script: 200 with Ajax-Location to the new run.
  r = retry({{"Referer", referer(first)}, {"Ajax-Referer", referer(first)}});
  EXPECT_EQ(r.status, 200);
  int64_t second = runOf(kHead, "/", "lint");
  EXPECT_NE(second, first);
  EXPECT_EQ(r.headers.get("Ajax-Location"), referer(second));
  // The job is queued once and points at the new run, not at the finished one.
  EXPECT_EQ(count("SELECT 1 FROM job WHERE sha = $1 AND run_id = $2", {kHead, second}), 1);

  // From the API: a JSON body names the run.
  finish(kHead, "/", "lint", "failure", "");
  // No Referer is sent, so the body alone picks the run. The second run had to be finished first,
  // or this retry would lead back to it.
  r = retry({{"Content-Type", "application/json"}},
            "{\"ResultID\":" + std::to_string(second) + "}");
  EXPECT_EQ(r.status, 303);
  int64_t third = runOf(kHead, "/", "lint");
  EXPECT_EQ(r.headers.get("Location"), referer(third));
  EXPECT_GT(third, second);
}

TEST_F(CheckPageDb, RetryRefusals) {
  queue(kHead, "/", {"lint"});
  int64_t lint = runOf(kHead, "/", "lint");
  finish(kHead, "/", "lint", "failure", "");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string answer;
  };
  // In the first case the Referer is a check page's but its id does not parse. In the second it is
  // another page's, so the body is read, and that is not JSON. In the third, 4242 is a valid id
  // that no run has.
  const Case cases[] = {
      {{{"Referer", kSelf + "/checks/x"}}, "", 400, "bad referer: parsing \"x\": invalid syntax\n"},
      {{{"Referer", kSelf + "/change/WEB-1"}}, "nonsense", 400, "bad request body: "},
      {{{"Referer", referer(4242)}}, "", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto r = retry(c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.answer;
    // Only the start is compared, because the parser's own message follows "bad request body: ".
    EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
  }
  // A newer push: the run's commit is no longer the head, nothing is queued.
  must("UPDATE change SET head = $1 WHERE num = 1", {kOld});
  auto r = retry({{"Referer", referer(lint)}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "cannot retry: commit is no longer the head of an open change\n");
  // Finishing lint had already removed its job row, so any row here would have come from the
  // refused retry.
  EXPECT_EQ(count("SELECT 1 FROM job"), 0);
  auto page = get("/checks/" + std::to_string(lint));
  EXPECT_FALSE(has(page.body, "action=\"/retry\""));
}

}  // namespace
}  // namespace kelvane::farmer::testing
