// The change page, its regions and the commit page, rendered by the farmer's own views over
// reads that a test controls: routing, the locals of each region, stale marks for failed reads,
// and the diff region's ETag answered before git runs.
#include "farmer/pages/change_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "http/router.h"
#include "http/server.h"
#include "http/testing.h"
#include "log/testing.h"

namespace kelvane::farmer {
// Declared by hand, so the namespace and parameters have to match the definition or the link
// fails.
const EmbedFS& webFiles();
}

namespace kelvane::farmer::pages {
namespace {

using namespace std::chrono_literals;
using http::testing::roundTrip;

// Both are full 40-digit hashes. The pages shorten them to eight digits, so tests look for
// 01234567 and fedcba98 as link texts.
constexpr std::string_view kHead = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kOld = "fedcba9876543210fedcba9876543210fedcba98";

// Parses the farmer's real templates with short values that are easy to find in a page. The script
// w() serves as a marker: the change page must contain it and the commit page must not. A parse
// error is recorded and gives null.
std::unique_ptr<render::Views> farmerViews() {
  auto v = render::Views::parse(
      webFiles(), "views",
      render::BaseLocals{"/a.css", "/a.js", "/a.png", "<script>w()</script>", ""});
  EXPECT_TRUE(v) << v.error().message();
  return v ? std::move(*v) : nullptr;
}

// The change page served over reads whose answers and failures a test sets.
struct Served {
  // Wires everything in the order it depends on: views, then the reads, then the pages built from
  // both, then the route, then the server. The reads capture this and look at the members on each
  // call, so a test can alter change, conflict or failing between two requests and the next one
  // sees it.
  Served() {
    views = farmerViews();
    change = core::Change{.Repo = "web",
                          .Num = 47,
                          .ID = "WEB-1F",
                          .Title = "fix <the> build",
                          .Body = "line one\nline two",
                          .Branch = "WEB-1F",
                          .Head = std::string(kHead),
                          .Status = "in progress",
                          .Author = "ann"};
    ChangePages::Reads r;
    r.findChange = [this](const Context&, std::string_view slug,
                          int64_t num) -> Result<std::optional<core::Change>> {
      std::lock_guard lock(mu);
      if (!failing.empty() && failing == "findChange") return fail("store down");
      // WEB-1F arrives here as slug web and number 47: the counter is in base 32, so 1F is 1 * 32
      // + 15. WEB-1G is therefore 48, a well-formed id with no change behind it.
      if (slug == "web" && num == 47) return std::optional<core::Change>(change);
      return std::optional<core::Change>();
    };
    r.changeComments = [this](const Context&,
                              const core::Change& c) -> Result<std::vector<core::Comment>> {
      if (failing == "comments") return fail("comments down");
      EXPECT_EQ(c.Head, change.Head);
      return std::vector<core::Comment>{{.ID = 1,
                                         .Author = "bob",
                                         .Body = "looks <ok>",
                                         .CreatedAt = Clock0 - 30s,
                                         .EditedAt = Clock0,
                                         .Relation = "on 01234567, 1 commit before head"}};
    };
    r.commitJobs = [this](const Context&, std::string_view repo,
                          std::string_view sha) -> Result<std::vector<core::Check>> {
      // Counted before the failure check, so the counter tells how often the read was tried, not
      // how often it succeeded.
      jobCalls++;
      if (failing == "checks") return fail("jobs down");
      EXPECT_EQ(repo, "web");
      lastJobSHA = std::string(sha);
      return checks;
    };
    r.changeCommits = [this](const Context&,
                             const core::Change&) -> Result<std::vector<git::CommitRef>> {
      commitCalls++;
      if (failing == "commits") return fail("git down");
      // The second commit has a zero time, standing for an unknown one; the page must leave its
      // time element out.
      return std::vector<git::CommitRef>{{std::string(kHead), Clock0, "fix the build"},
                                         {std::string(kOld), TimePoint{}, "first try"}};
    };
    r.changeIsLive = [this](const Context&,
                            const core::Change&) -> Result<std::vector<deploys::ServiceState>> {
      if (failing == "deployed") return fail("deploys down");
      // One service with a live deploy and one without, which covers both the linked and the plain
      // form of the list entry.
      core::Service prod{.Repo = "web", .Name = "prod", .Live = core::Deploy{.ID = 9}};
      core::Service stage{.Repo = "web", .Name = "stage"};
      return std::vector<deploys::ServiceState>{{prod, true}, {stage, false}};
    };
    r.changeConflicts = [this](const Context&,
                               const core::Change&) -> Result<std::optional<core::Conflict>> {
      if (failing == "conflicts") return fail("merge down");
      return conflict;
    };
    r.diffRange = [this](const Context&, std::string_view,
                         std::string_view range) -> Result<std::vector<git::CommitFile>> {
      diffCalls++;
      // Kept so that tests can tell the two callers apart: the change page asks for a range from
      // the base branch, the commit page for a single commit.
      lastRange = std::string(range);
      if (failing == "diff") return fail("diff down");
      // The counts cover each sign with a zero and a non-zero value: two lines added and none
      // removed, then the reverse with one.
      return std::vector<git::CommitFile>{
          {"src/a.go", 2, 0, "@@ -1,0 +1,2 @@\n+package a\n+// hi\n"},
          {"old.txt", 0, 1, "@@ -1 +0,0 @@\n-gone\n"}};
    };
    r.commitMessage = [this](const Context&, std::string_view,
                             std::string_view sha) -> Result<git::CommitMessage> {
      // Takes a leading part of the head as git takes a short hash, so 0123456 resolves while
      // deadbeef fails as an unknown revision. The empty author is what the commit page shows as
      // (unknown).
      if (!std::string(kHead).starts_with(sha)) return fail("unknown revision");
      return git::CommitMessage{.Author = "", .Message = message};
    };
    // The page has to use this answer: trunk turns up in the diff range as refs/heads/trunk, which
    // a hard-coded branch name would not produce.
    r.baseBranch = [](std::string_view) { return std::string("trunk"); };
    // The reads are moved into the pages, so they have to be complete by this line.
    pages = std::make_unique<ChangePages>(*views, std::move(r));
    router.handle("/change/",
                  [this](http::Request& q, http::Response& w) { pages->changeHandler(q, w); });
    server = std::make_unique<http::Server>(router.handler());
    // Port 0 lets the system choose a free port, so tests can run side by side; get asks the
    // server which one it was.
    auto st = server->listen("127.0.0.1", 0);
    EXPECT_TRUE(st) << st.error().message();
    server->start();
  }
  // The server has to stop before the members go away, because its handlers use the pages and the
  // reads reach back into this object.
  ~Served() { server->stop(); }

  // Makes a real HTTP request over loopback, so routing, headers and status codes are tested as a
  // client sees them. A failed round trip is recorded and gives a default response.
  http::testing::RawResponse get(std::string_view path,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = roundTrip(server->port(), "GET", path, std::move(headers));
    EXPECT_TRUE(r);
    return r ? *r : http::testing::RawResponse{};
  }

  // An hour in the past, and static so that each fixture in a run shares it. The comment's edit
  // time is this and its creation 30 seconds earlier, so it counts as edited.
  static inline const TimePoint Clock0 = std::chrono::system_clock::now() - 1h;
  // Members are destroyed in reverse order, so the server and router go before the pages, and the
  // pages before the views they were built over.
  std::unique_ptr<render::Views> views;
  core::Change change;
  // One check for each outcome. The directory is part of the name shown, so lint in /web is listed
  // as web/lint.
  std::vector<core::Check> checks{
      {.Dir = "/", .Name = "build", .RunID = 7, .State = "success", .ElapsedMS = 1234},
      {.Dir = "/web", .Name = "lint", .RunID = 8, .State = "failure", .ElapsedMS = 50},
      {.Dir = "/", .Name = "test", .RunID = 9, .State = "pending", .ElapsedMS = 0}};
  std::optional<core::Conflict> conflict;
  std::string message = "fix the build\n\nbecause it broke\n";
  // Names the one read that should fail, in the fixture's own words and not those of the log:
  // "checks" fails the read that is logged as changeJobs. Empty lets them all succeed.
  std::string failing;
  std::string lastRange, lastJobSHA;
  // Atomic because the server's threads count while the test's thread reads.
  std::atomic<int> diffCalls{0}, jobCalls{0}, commitCalls{0};
  std::mutex mu;
  std::unique_ptr<ChangePages> pages;
  http::Router router;
  std::unique_ptr<http::Server> server;
};

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The inner HTML of the element opened by open, up to the first close after it.
std::string region(const std::string& page, const std::string& open, const std::string& close) {
  size_t a = page.find(open);
  // A missing element gives this text and not an empty string, so a test that expects an empty
  // region cannot pass because the region is absent.
  if (a == std::string::npos) return "(no " + open + ")";
  a += open.size();
  // The search starts after the opening tag. The first close ends the region, so an element that
  // holds another with the same closing tag would be cut short.
  return page.substr(a, page.find(close, a) - a);
}

TEST(ChangePage, Routing) {
  Served s;
  struct Case {
    std::string path;
    int status;
    std::string body;  // part of the body
  };
  // A commit path takes 7 to 40 lower-case hex digits. Six digits of the real head give 404
  // although the fixture's git would resolve them, so that answer comes from the length rule. The
  // title keeps seven given digits as they are and cuts forty down to eight. An id without a
  // counter is malformed and gives 400, while a well-formed id that matches nothing gives 404.
  const Case cases[] = {
      {"/change/WEB-1F", 200, "<title>WEB-1F</title>"},
      {"/change/WEB-1F/", 200, "<title>WEB-1F</title>"},
      {"/change/web-1f", 200, "<title>WEB-1F</title>"},
      {"/change/WEB-1F/diff", 200, "src/a.go"},
      {"/change/WEB-1F/checks", 200, "/checks/7"},
      {"/change/WEB-1F/0123456", 200, "<title>WEB-1F 0123456</title>"},
      {"/change/WEB-1F/" + std::string(kHead), 200, "<title>WEB-1F 01234567</title>"},
      {"/change/WEB-1F/0123456A", 404, "<title>not found</title>"},
      {"/change/WEB-1F/012345", 404, "<title>not found</title>"},
      {"/change/WEB-1F/deadbeef", 404, "<title>not found</title>"},  // git does not know it
      {"/change/WEB-1F/nope", 404, "<title>not found</title>"},
      {"/change/WEB-1F/diff/more", 404, "<title>not found</title>"},
      {"/change/WEB-1G", 404, "<title>not found</title>"},
      {"/change/WEB", 400, "bad change id: want <slug>-<counter>\n"},
      {"/change/", 400, "bad change id"},
  };
  for (const Case& c : cases) {
    auto r = s.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(has(r.body, c.body)) << c.path << ": " << r.body;
  }
  // A store that fails must not look like a change that does not exist: the answer is 500 with the
  // error's text, not 404.
  s.failing = "findChange";
  auto r = s.get("/change/WEB-1F");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "store down\n");
}

// A region served alone must be byte for byte what the full page holds, since the live page
// replaces one with the other.
TEST(ChangePage, SectionsAreTheRegionsOfThePage) {
  Served s;
  auto page = s.get("/change/WEB-1F");
  ASSERT_EQ(page.status, 200);
  EXPECT_FALSE(page.headers.has("ETag"));
  // Checked before the loop, because requesting the diff region sets lastRange again. With three
  // dots git compares against the merge base, so later work on the base branch does not show up as
  // part of the change.
  EXPECT_EQ(s.lastRange, "refs/heads/trunk..." + std::string(kHead));
  for (std::string_view name : kChangeSections) {
    auto frag = s.get("/change/WEB-1F/" + std::string(name));
    EXPECT_EQ(frag.status, 200) << name;
    // The newline after the opening tag is part of the page's layout and not of the region, so it
    // is matched here and left out of the comparison.
    std::string open = "id=\"" + std::string(name) + "\">\n";
    EXPECT_EQ(frag.body, region(page.body, open, "</section>")) << name;
  }
  // The diff's own ETag is the head; the others are content hashes.
  EXPECT_EQ(s.get("/change/WEB-1F/diff").headers.get("ETag"), "\"" + std::string(kHead) + "\"");
  // The length is 32 characters of hash and the two quotes that an ETag includes.
  EXPECT_EQ(s.get("/change/WEB-1F/checks").headers.get("ETag").size(), 34u);
  EXPECT_EQ(s.get("/change/WEB-1F/commits").headers.get("ETag"),
            "\"commits-" + std::string(kHead) + "-\"");
  // The attribute holds the ETag with its quotes, escaped as &#34;, so a client can send the value
  // back in If-None-Match unchanged.
  EXPECT_TRUE(has(page.body, "data-etag=\"&#34;" + std::string(kHead) + "&#34;\""));
  EXPECT_TRUE(has(page.body, "data-live-base=\"/change/WEB-1F\""));
  EXPECT_TRUE(has(page.body, "<script>w()</script>"));
}

TEST(ChangePage, DiffETagAnswersBeforeGitRuns) {
  Served s;
  std::string tag = "\"" + std::string(kHead) + "\"";
  // The head alone is enough to answer, since the tag is the head. The zero count is the point of
  // the test: a 304 worked out after the diff had been read would save no work.
  auto r = s.get("/change/WEB-1F/diff", {{"If-None-Match", tag}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(s.diffCalls.load(), 0);
  // A tag from an earlier head, as a client would hold after a new push, must lead to a full
  // answer.
  r = s.get("/change/WEB-1F/diff", {{"If-None-Match", "\"" + std::string(kOld) + "\""}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(s.diffCalls.load(), 1);
  // A failed diff read is the fragment's 500, with the error's text.
  s.failing = "diff";
  // Sent without a tag, so that the request reaches the failing read and is not answered with 304.
  r = s.get("/change/WEB-1F/diff");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "diff down\n");
}

// The commits between the base branch and a head never change: the region answers 304 on its
// head (and squash commit) before git runs, and renders again once either moves.
TEST(ChangePage, CommitsETagAnswersBeforeGitRuns) {
  Served s;
  auto r = s.get("/change/WEB-1F/commits");
  ASSERT_EQ(r.status, 200);
  std::string tag = r.headers.get("ETag");
  EXPECT_EQ(tag, "\"commits-" + std::string(kHead) + "-\"");
  EXPECT_EQ(s.commitCalls.load(), 1);
  r = s.get("/change/WEB-1F/commits", {{"If-None-Match", tag}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(s.commitCalls.load(), 1);
  // The tag is made of the head and the squash commit, which was empty until now. Setting it turns
  // "commits-<head>-" into "commits-<head>-<squash>", so the client's tag no longer matches and
  // git runs a second time.
  s.change.MergeSHA = std::string(kOld);
  r = s.get("/change/WEB-1F/commits", {{"If-None-Match", tag}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "commits (squashed)"));
  EXPECT_EQ(s.commitCalls.load(), 2);
}

// Follows single values from the reads into the HTML, looking inside the region they belong to
// where the same text could occur elsewhere on the page.
TEST(ChangePage, Locals) {
  Served s;
  auto page = s.get("/change/WEB-1F").body;
  // Checks: state, class and elapsed time by outcome.
  std::string checks = region(page, "id=\"checks\">\n", "</section>");
  EXPECT_TRUE(has(checks, "<li class=\"check check-ok\">")) << checks;
  EXPECT_TRUE(has(checks, "<li class=\"check check-fail\">"));
  EXPECT_TRUE(has(checks, "<li class=\"check check-pending\">"));
  EXPECT_TRUE(has(checks, "<span class=\"check-state\">ok</span>"));
  EXPECT_TRUE(has(checks, "<span class=\"check-state\">fail</span>"));
  EXPECT_TRUE(has(checks, "<span class=\"check-state\">...</span>"));
  // Elapsed time is in seconds with one decimal: 1234 ms gives 1.2s and 50 ms is rounded up to
  // 0.1s. The pending check has no time yet and shows nothing instead of 0.0s.
  EXPECT_TRUE(has(checks, "<span class=\"check-elapsed\">1.2s</span>"));
  EXPECT_TRUE(has(checks, "<span class=\"check-elapsed\">0.1s</span>"));
  EXPECT_TRUE(has(checks, "<span class=\"check-elapsed\"></span>"));
  EXPECT_TRUE(has(checks, ">web/lint<"));
  EXPECT_TRUE(has(checks, "href=\"/checks/8\""));
  // Header and status; the checkout command.
  EXPECT_TRUE(has(page, "fix &lt;the&gt; build"));
  EXPECT_TRUE(has(page, "<pre class=\"change-body\">line one\nline two</pre>"));
  EXPECT_TRUE(has(page, "class=\"status status-in-progress\""));
  EXPECT_TRUE(has(page, "cd &#34;$(kelvane checkout WEB-1F)&#34;"));
  EXPECT_TRUE(has(page, ">ann<"));
  // Commits with and without a known time.
  std::string commits = region(page, "id=\"commits\">\n", "</section>");
  EXPECT_TRUE(has(commits, "<div class=\"label\">commits</div>"));
  EXPECT_TRUE(has(commits, "href=\"/change/WEB-1F/" + std::string(kHead) + "\">01234567<"));
  EXPECT_TRUE(has(commits, ">fedcba98<"));
  // Counts the time elements instead of looking for one: two commits are listed, and the one with
  // a zero time must not add a second.
  size_t times = 0;
  for (size_t at = commits.find("<time"); at != std::string::npos;
       at = commits.find("<time", at + 1))
    times++;
  EXPECT_EQ(times, 1u);
  // Comments: relation and "edited".
  std::string comments = region(page, "id=\"comments\">\n", "</section>");
  EXPECT_TRUE(has(comments, "looks &lt;ok&gt;"));
  EXPECT_TRUE(has(comments, "on 01234567, 1 commit before head"));
  EXPECT_TRUE(has(comments, "edited"));
  // Services are listed only once the change is merged; no conflict, no conflict region text.
  EXPECT_EQ(region(page, "id=\"deployed\">\n", "</section>"), "");
  EXPECT_EQ(region(page, "id=\"conflicts\">\n", "</section>"), "");
  // The diff: counts classed by their size, patches highlighted.
  std::string diff = region(page, "id=\"diff\">\n", "</section>");
  EXPECT_TRUE(has(diff, "<span class=\"adds\">+2</span>")) << diff;
  // A count of nothing has the class zero, so the first file's -0 is not styled as a deletion.
  EXPECT_TRUE(has(diff, "<span class=\"zero\">-0</span>"));
  EXPECT_TRUE(has(diff, "<span class=\"dels\">-1</span>"));
  EXPECT_TRUE(has(diff, "<span class=gi>+"));
  EXPECT_TRUE(has(diff, "data-copy-text=\"src/a.go\""));
}

TEST(ChangePage, MergedChange) {
  Served s;
  s.change.Status = "merged";
  s.change.MergeSHA = std::string(kOld);
  // More counts the paths beyond those listed, so two names and "and 3 more" stand for five
  // conflicting files.
  s.conflict = core::Conflict{.Base = "trunk", .Paths = {"a.txt", "b <c>.txt"}, .More = 3};
  auto page = s.get("/change/WEB-1F").body;
  EXPECT_TRUE(has(page, "class=\"status status-merged\""));
  EXPECT_TRUE(has(page, "href=\"/change/WEB-1F/" + std::string(kOld) + "\">fedcba98<"));
  EXPECT_TRUE(has(page, "commits (squashed)"));
  std::string deployed = region(page, "id=\"deployed\">\n", "</section>");
  // The live service links to its deploy by id, 9 in the fixture. The other has no live deploy to
  // link to and is listed as plain text.
  EXPECT_TRUE(has(deployed, "href=\"/deploys/9\"")) << deployed;
  EXPECT_TRUE(has(deployed, "prod: live"));
  EXPECT_TRUE(has(deployed, "<li class=\"deploy-no\">"));
  EXPECT_TRUE(has(deployed, "stage: no"));
  std::string conflicts = region(page, "id=\"conflicts\">\n", "</section>");
  EXPECT_TRUE(has(conflicts, "conflicts with trunk")) << conflicts;
  EXPECT_TRUE(has(conflicts, "b &lt;c&gt;.txt"));
  EXPECT_TRUE(has(conflicts, "and 3 more"));
}

// One failed read must not take the page down. The page still answers 200, marks that region
// stale, shows its fallback and logs the error under the name of the read.
TEST(ChangePage, FailedReadsMarkTheirRegionsStale) {
  struct Case {
    std::string failing;  // the read that fails
    std::string section;
    std::string logged;
    std::string shows;  // in the region
  };
  const Case cases[] = {
      {"comments", "comments", "changeComments", "(no comments)"},
      {"checks", "checks", "changeJobs", "(no checks)"},
      {"commits", "commits", "changeCommits", "(no commits)"},
      {"deployed", "deployed", "changeIsLive", ""},
      {"conflicts", "conflicts", "changeConflicts", ""},
      {"diff", "diff", "changeDiff", "(diff unavailable)"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so that one read fails at a time and the counts start afresh.
    Served s;
    s.failing = c.failing;
    log::testing::LogCapture logs;
    auto r = s.get("/change/WEB-1F");
    EXPECT_EQ(r.status, 200) << c.failing;
    EXPECT_TRUE(has(r.body, "data-stale=\"1\" id=\"" + c.section + "\"")) << c.failing;
    // Counting the marks shows that the failure stayed in its own region; finding the right mark
    // alone would not rule out others.
    size_t stale = 0;
    for (size_t at = r.body.find("data-stale=\"1\""); at != std::string::npos;
         at = r.body.find("data-stale=\"1\"", at + 1)) {
      stale++;
    }
    EXPECT_EQ(stale, 1u) << c.failing;
    EXPECT_TRUE(has(region(r.body, "id=\"" + c.section + "\">\n", "</section>"), c.shows))
        << c.failing;
    EXPECT_TRUE(has(logs.text(), c.logged)) << c.failing << ": " << logs.text();
    if (c.failing == "diff") {
      // The tag is left empty although the head is known. With the head in it, the next request
      // for the diff would be answered 304 and the fallback text would stay on the page.
      EXPECT_TRUE(has(r.body, "data-etag=\"\"")) << r.body;
    }
    // Served alone, the region's failure is its answer.
    auto frag = s.get("/change/WEB-1F/" + c.section);
    // A region served alone has no page to fall back on, so the same failure becomes its status.
    EXPECT_EQ(frag.status, 500) << c.failing;
  }
}

// A change without a head has nothing to ask git or the job store about, so neither is called. The
// page says (no diff), which is not a failure, in contrast to (diff unavailable).
TEST(ChangePage, NoHead) {
  Served s;
  s.change.Head.clear();
  auto page = s.get("/change/WEB-1F");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(s.diffCalls.load(), 0);
  EXPECT_EQ(s.jobCalls.load(), 0);
  EXPECT_TRUE(has(page.body, "(no diff)"));
  EXPECT_TRUE(has(page.body, "(no checks)"));
  EXPECT_TRUE(has(page.body, "data-etag=\"\""));
  auto diff = s.get("/change/WEB-1F/diff");
  EXPECT_EQ(diff.status, 200);
  EXPECT_TRUE(has(diff.body, "(no diff)"));
  // With no head to use as the tag, the region falls back to a hash of its content, like the
  // checks region.
  EXPECT_EQ(diff.headers.get("ETag").size(), 34u);  // a content hash
  EXPECT_EQ(s.diffCalls.load(), 0);
}

TEST(CommitPage, Page) {
  Served s;
  auto r = s.get("/change/WEB-1F/" + std::string(kHead));
  ASSERT_EQ(r.status, 200);
  // From the commit's first parent to the commit itself, which is what this one commit changed,
  // whatever its branch holds.
  EXPECT_EQ(s.lastRange, std::string(kHead) + "^.." + std::string(kHead));
  EXPECT_EQ(s.lastJobSHA, kHead);
  EXPECT_TRUE(has(r.body, "<div class=\"change-title\">fix the build</div>")) << r.body;
  EXPECT_TRUE(has(r.body, "<pre class=\"change-body\">because it broke</pre>"));
  EXPECT_TRUE(has(r.body, "(unknown)"));
  EXPECT_TRUE(has(r.body, "href=\"/checks/7\""));
  EXPECT_FALSE(has(r.body, "class=\"live\""));
  // The marker from farmerViews must be absent, since a commit is fixed and has no regions to
  // refresh.
  EXPECT_FALSE(has(r.body, "w()"));  // no live regions, no live-update script

  // The two reads differ here: without the diff the page still has something to show, while a
  // failed check read fails the whole page with 500. On the change page the same failure just
  // marks a region stale.
  s.failing = "diff";
  r = s.get("/change/WEB-1F/" + std::string(kHead));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "(diff unavailable)"));
  s.failing = "checks";
  r = s.get("/change/WEB-1F/" + std::string(kHead));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "jobs down\n");
}

TEST(CommitPage, SplitMessage) {
  struct Case {
    std::string message, subject, body;
  };
  // The split is at the first blank line and both halves are trimmed. A subject can therefore span
  // two lines, later blank lines stay in the body, and a message that opens with a blank line has
  // an empty subject.
  const Case cases[] = {
      {"subject only\n", "subject only", ""},
      {"  subject  \n\n  body\nmore \n\n", "subject", "body\nmore"},
      {"one\ntwo\n\nthree\n\nfour", "one\ntwo", "three\n\nfour"},
      {"\n\nbody first", "", "body first"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SplitMessage m = splitMessage(c.message);
    EXPECT_EQ(m.subject, c.subject) << c.message;
    EXPECT_EQ(m.body, c.body) << c.message;
  }
}

}  // namespace
}  // namespace kelvane::farmer::pages
