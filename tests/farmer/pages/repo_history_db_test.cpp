// The history section of a repo and the repo page that shows it: rows, refs, notes, windows
// and the paths the page answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dashboard_fixture.h"

namespace kelvane::farmer::pages {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using testing::Call;
using testing::occurrences;

class RepoHistoryTest : public testing::DashboardTest {
 protected:
  // main: the README commit, then n more.
  std::vector<std::string> grow(const std::string& slug, int n) {
    // The result runs from oldest to newest: shas[0] is the README commit, shas[i] is "commit i-1"
    // and shas.back() is the tip. Growing by 14 gives 15 entries, the last titled "commit 13".
    std::vector<std::string> shas{tip(slug, "main")};
    for (int i = 0; i < n; i++) {
      shas.push_back(commit(slug, "main", "commit " + std::to_string(i) + "\n",
                            {{"f" + std::to_string(i), "x\n"}}));
    }
    return shas;
  }
  // Loads the repo's services and up to 100 changes in progress, then hands both to repoHistory. A
  // merged change is not in that list, so it can show only through its commit.
  RepoSection section(const std::string& slug, Window w) {
    auto services = deploys::listServices(ctx_, pool(), slug);
    EXPECT_TRUE(services);
    auto changes = changes_->listChanges(ctx_, slug, core::kChangeInProgress, 100);
    EXPECT_TRUE(changes);
    return repoHistory(ctx_, pool(), hosting_->git(), slug, *services, *changes, w);
  }
  static std::vector<std::string> labels(const RepoSection& s) {
    std::vector<std::string> out;
    for (const auto& r : s.Rows) out.push_back(r.Landed.Label);
    return out;
  }
};

TEST_F(RepoHistoryTest, OpenChangesThenTheWindowOfCommits) {
  addHosted("web");
  auto shas = grow("web", 14);
  std::string id = openChange("web", "fix the header");
  service("web", "web-prod");
  // With n at 0 the window sizes itself. No service runs a commit here, so extra alone decides: 10
  // of the 15 commits.
  RepoSection s = section("web", {.n = 0, .extra = 10, .rowsLinks = true});
  ASSERT_EQ(s.Rows.size(), 11u);  // the change and 10 commits: no service runs any
  EXPECT_EQ(s.Rows[0].Landed.Label, id);
  EXPECT_EQ(s.Rows[0].Landed.URL, "/change/" + id);
  EXPECT_EQ(s.Rows[0].Class, "row-link");
  EXPECT_EQ(s.Rows[1].Landed.Label, shas.back().substr(0, 8));
  EXPECT_EQ(s.Rows[1].Landed.Title, "commit 13");
  EXPECT_EQ(s.Rows[1].Class, "");
  EXPECT_THAT(s.Rows[1].Refs, ElementsAre(Ref{.Name = "main", .Kind = "branch"}));
  EXPECT_TRUE(s.Rows[2].Refs.empty());
  EXPECT_THAT(s.Notes, ElementsAre("web-prod (not deployed)"));
  // The next window is the commits shown plus 50, here 10 + 50 = 60. In the rows link, after
  // counts commits and not table rows, so it is 10 although 11 rows are on show.
  EXPECT_EQ(s.MoreURL, "/repo/web?n=60");
  EXPECT_EQ(s.MoreRowsURL, "/repo/web/rows?n=60&after=10");
  EXPECT_FALSE(s.Missing);
}

TEST_F(RepoHistoryTest, ServicesOnTheirCommitsAndNotesForTheRest) {
  addHosted("web");
  auto shas = grow("web", 20);
  service("web", "a-old");
  service("web", "b-top");
  service("web", "c-top");
  // Of 21 commits numbered from the tip at 0, shas[20] is position 0 and shas[2] is position 18,
  // which is where the row is looked for below.
  int64_t old = deploy("web", "a-old", shas[2]);
  int64_t top1 = deploy("web", "b-top", shas.back());
  // Backdating b-top fixes the order of two services on one commit: the newer deploy, c-top, comes
  // first although b-top sorts before it by name.
  must("UPDATE deploy SET deployed_at = now() - interval '1 hour' WHERE id = $1", {top1});
  int64_t top2 = deploy("web", "c-top", shas.back());
  // Automatic: down to the oldest running commit (position 18) and 3 more.
  RepoSection s = section("web", {.n = 0, .extra = 3});
  // Positions 0 to 18 are 19 rows and 3 more would make 22, but the history ends at 21, so there
  // is nothing left to link to.
  ASSERT_EQ(s.Rows.size(), 21u);
  EXPECT_THAT(
      s.Rows[0].Refs,
      ElementsAre(
          Ref{.Name = "main", .Kind = "branch"},
          Ref{.Name = "c-top", .URL = "/deploys/" + std::to_string(top2), .Kind = "deploy"},
          Ref{.Name = "b-top", .URL = "/deploys/" + std::to_string(top1), .Kind = "deploy"}));
  EXPECT_THAT(s.Rows[18].Refs,
              ElementsAre(Ref{
                  .Name = "a-old", .URL = "/deploys/" + std::to_string(old), .Kind = "deploy"}));
  EXPECT_TRUE(s.Notes.empty());
  EXPECT_EQ(s.MoreURL, "");  // the whole history is shown
  EXPECT_EQ(s.MoreRowsURL, "");

  // A window of 5 leaves the old service further back.
  s = section("web", {.n = 5, .rowsLinks = false});
  EXPECT_EQ(s.Rows.size(), 5u);
  EXPECT_THAT(s.Notes,
              ElementsAre("a-old (running " + shas[2].substr(0, 8) + ", further back than this)"));
  // An explicit n grows by the same step, 5 + 50 = 55. The rows link stays empty because this
  // window did not ask for it through rowsLinks.
  EXPECT_EQ(s.MoreURL, "/repo/web?n=55");
  EXPECT_EQ(s.MoreRowsURL, "");
}

TEST_F(RepoHistoryTest, MergedChangesLabelTheirSquashCommits) {
  addHosted("web");
  std::string id = openChange("web", "add search");
  std::string sha = merge("web", id, "search.c");
  RepoSection s = section("web", {.n = 0, .extra = 3});
  ASSERT_EQ(s.Rows.size(), 2u);  // merged: no longer open
  // The row takes the change's ID as its label and the change's title, while the commit's short
  // sha moves to the SHA field. A commit without a change has its sha as the label instead.
  EXPECT_EQ(
      s.Rows[0].Landed,
      (deploys::LandedRow{
          .Label = id, .URL = "/change/" + id, .Title = "add search", .SHA = sha.substr(0, 8)}));
  EXPECT_EQ(s.Rows[0].Class, "row-link");
}

// The open change would head a first window, but an appended part follows rows already on the
// page, so repeating it there would show it twice.
TEST_F(RepoHistoryTest, AppendingSkipsRowsAndLeavesOutChanges) {
  addHosted("web");
  auto shas = grow("web", 9);  // 10 commits
  openChange("web", "open");
  struct Case {
    Window w;
    size_t rows;
    std::string first;  // label of the first row
  };
  // after skips commits inside the window and does not extend it. With n 6 and after 4, positions
  // 4 and 5 remain, and position 4 of 10 commits is shas[5]. In the last case the automatic window
  // is 3 commits, so after 1 leaves two, starting at shas[8].
  for (const Case& c : {
           Case{{.n = 6, .after = 4}, 2, shas[5].substr(0, 8)},
           Case{{.n = 6, .after = 6}, 0, ""},
           Case{{.n = 6, .after = 60}, 0, ""},  // never past the window
           Case{{.n = 0, .extra = 3, .after = 1}, 2, shas[8].substr(0, 8)},
       }) {
    RepoSection s = section("web", c.w);
    ASSERT_EQ(s.Rows.size(), c.rows) << c.w.n << " " << c.w.after;
    if (c.rows) {
      EXPECT_EQ(s.Rows[0].Landed.Label, c.first);
    }
    EXPECT_EQ(s.AnyRows, c.rows > 0);
  }
}

TEST_F(RepoHistoryTest, AnUnreadableHistoryIsMissing) {
  addHosted("web");
  service("web", "web-prod");
  // The database still knows the repo and its service while the git directory is gone. Even the
  // "not deployed" note is dropped then, and the home page must still answer 200.
  fs::remove_all(repoDir("web"));
  RepoSection s = section("web", {.n = 0, .extra = 3});
  EXPECT_TRUE(s.Missing);
  EXPECT_TRUE(s.Rows.empty());
  EXPECT_TRUE(s.Notes.empty());
  Answer a = home();
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("(unavailable)"));
}

TEST(RepoPageWindow, ClampsNAndAfter) {
  struct Case {
    std::string n, after;
    int wantN, wantAfter;
  };
  // n that is no number or is negative becomes 0, the automatic window, and 1000 is its ceiling.
  // after may not pass n, so 10 and 50 give 10; when n is 0 there is no such bound to use and
  // after stops at 201.
  for (const Case& c : {
           Case{"", "", 0, 0},
           Case{"25", "10", 25, 10},
           Case{"5000", "0", 1000, 0},
           Case{"x", "3", 0, 3},
           Case{"-4", "-2", 0, 0},
           Case{"10", "50", 10, 10},
           Case{"", "900", 0, 201},
       }) {
    Window w = repoPageWindow(c.n, c.after);
    EXPECT_EQ(w.n, c.wantN) << c.n;
    EXPECT_EQ(w.after, c.wantAfter) << c.n << " " << c.after;
    EXPECT_EQ(w.extra, 10);
    EXPECT_TRUE(w.rowsLinks);
  }
}

TEST_F(RepoHistoryTest, RepoPagePaths) {
  addHosted("web");
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  for (const Case& c : {
           Case{"GET", "/repo/", 303, ""},
           Case{"GET", "/repo/nosuch", 404, ""},
           Case{"GET", "/repo/we$b", 404, ""},
           Case{"GET", "/repo/web/other", 404, ""},
           Case{"POST", "/repo/web", 405, "method not allowed\n"},
       }) {
    // The handler is called without the server's routes in front, so the redirect, the 404s and
    // the 405 are its own answers.
    Answer a = accounts::testing::call(
        [this](http::Request& q, http::Response& r) { repoPage_->repoHandler(q, r); },
        {.method = c.method, .target = c.target});
    EXPECT_EQ(a.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.target;
    }
    if (c.status == 303) {
      EXPECT_EQ(a.headers.get("Location"), "/");
    }
    // An unknown repo or part of one gets the not-found page.
    if (c.status == 404) {
      EXPECT_NE(a.body.find("<title>not found</title>"), std::string::npos) << a.body;
    }
  }
}

TEST_F(RepoHistoryTest, RepoPageAndItsRows) {
  addHosted("web");
  auto shas = grow("web", 14);
  std::string id = openChange("web", "fix the header");
  Answer page = repo("/repo/web");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>web</title>"));
  EXPECT_THAT(page.body, HasSubstr(id));
  EXPECT_EQ(occurrences(page.body, "<tr"), 11);
  // The ampersand is escaped because the link sits in an HTML attribute; a search for the plain
  // URL would not find it.
  EXPECT_THAT(page.body, HasSubstr("data-more=\"/repo/web/rows?n=60&amp;after=10\""));
  EXPECT_THAT(page.body, Not(HasSubstr("repo-name")));  // the breadcrumb names it

  Answer rows = repo("/repo/web/rows?n=60&after=10");
  ASSERT_EQ(rows.status, 200);
  EXPECT_FALSE(rows.headers.get("ETag").empty());
  // n=60 reaches past the end of the history, so what remains is 15 - 10 = 5 commits.
  EXPECT_EQ(occurrences(rows.body, "<tr"), 5);  // the rest of the 15 commits, no change
  EXPECT_THAT(rows.body, Not(HasSubstr(id)));
  EXPECT_THAT(rows.body, HasSubstr(shas[0].substr(0, 8)));
  EXPECT_THAT(rows.body, HasSubstr("repo-tail"));

  // after past n skips the whole window: only the tail.
  rows = repo("/repo/web/rows?n=3&after=10");
  EXPECT_EQ(occurrences(rows.body, "<tr"), 0);
  // after is cut to 3, the size of the window, so no row is left, and the tail offers 3 + 50 = 53.
  EXPECT_THAT(rows.body, HasSubstr("/repo/web?n=53"));
}

}  // namespace
}  // namespace kelvane::farmer::pages
