// The home page: every repo's section ordered by activity, the live region, and the parts of
// repos that nothing moved kept from one request to the next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dashboard_fixture.h"

namespace kelvane::farmer::pages {
namespace {

using testing::Answer;
using testing::Call;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::occurrences;

class HomePageTest : public testing::DashboardTest {
 protected:
  std::vector<std::string> order() {
    auto s = home_->homeFor(ctx_);
    EXPECT_TRUE(s) << s.error().message();
    std::vector<std::string> out;
    if (s) {
      for (const auto& sec : *s) out.push_back(sec.Repo);
    }
    return out;
  }
};

TEST_F(HomePageTest, PathsAndTheEmptyList) {
  struct Case {
    std::string target;
    int status;
    std::string text;
  };
  for (const Case& c : {
           Case{"/", 200, "(no repos yet)"},
           Case{"/favicon.ico", 404, "404 page not found"},
           Case{"/settingz", 404, "404 page not found"},
       }) {
    Answer a = home(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_THAT(a.body, HasSubstr(c.text)) << c.target;
  }
  Answer a = home();
  EXPECT_THAT(a.body, HasSubstr("<title>kelvane</title>"));
  EXPECT_THAT(a.body, HasSubstr("id=\"reporows\""));
  EXPECT_THAT(a.body, HasSubstr("data-live-base=\"/live\""));
}

TEST_F(HomePageTest, RecentActivityFirstAndTiesInRegistryOrder) {
  for (const char* slug : {"alpha", "beta", "gamma"}) addHosted(slug);
  // The three repos' commits were made in this order: gamma's is the latest.
  EXPECT_THAT(order(), ElementsAre("gamma", "beta", "alpha"));
  openChange("alpha", "new work", 1900000000);
  EXPECT_THAT(order(), ElementsAre("alpha", "gamma", "beta"));
  // Equal times keep the registry's (slug) order.
  std::vector<RepoSection> tied(3);
  tied[0].Repo = "b";
  tied[1].Repo = "a";
  tied[2].Repo = "c";
  tied[2].At = TimePoint(std::chrono::seconds(5));
  byRecentActivity(tied);
  EXPECT_EQ(tied[0].Repo, "c");
  EXPECT_EQ(tied[1].Repo, "b");
  EXPECT_EQ(tied[2].Repo, "a");
}

TEST_F(HomePageTest, AtMostAHundredOpenChanges) {
  addHosted("web");
  for (int i = 0; i < 102; i++) openChange("web", "change " + std::to_string(i));
  auto s = home_->homeFor(ctx_);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 1u);
  int changes = 0;
  for (const auto& r : (*s)[0].Rows) changes += r.Landed.URL.starts_with("/change/") ? 1 : 0;
  EXPECT_EQ(changes, 100);
}

TEST_F(HomePageTest, AHomeLinkLeadsToTheRepoPage) {
  addHosted("web");
  for (int i = 0; i < 6; i++) commit("web", "main", "c\n", {{"f" + std::to_string(i), "x\n"}});
  Answer a = home();
  // Three commits, then a plain link to the repo's page: no rows fragment on home.
  EXPECT_EQ(occurrences(a.body, "<tr"), 3);
  EXPECT_THAT(a.body, HasSubstr("<a href=\"/repo/web?n=53\">"));
  EXPECT_EQ(occurrences(a.body, "data-more"), 0);
}

TEST_F(HomePageTest, APartIsBuiltAgainOnlyWhenSomethingItShowsMoved) {
  addHosted("web");
  addHosted("api");
  service("web", "web-prod");
  ASSERT_EQ(order().size(), 2u);
  EXPECT_EQ(home_->builds(), 2u);
  order();  // a wake that moved nothing
  EXPECT_EQ(home_->builds(), 2u);

  struct Step {
    std::string what;
    std::function<void()> move;
  };
  for (const Step& s : {
           Step{"a commit on main",
                [&] {
                  commit("web", "main", "more\n", {{"m", "1\n"}});
                }},
           Step{"a deploy", [&] { deploy("web", "web-prod", tip("web", "main")); }},
           Step{"an open change", [&] { openChange("web", "x"); }},
           Step{"a retitled change",
                [&] {
                  must("UPDATE change SET title = 'y', updated_at = now() WHERE repo = 'web'");
                }},
           Step{"a new service", [&] { service("web", "web-staging"); }},
       }) {
    size_t before = home_->builds();
    s.move();
    order();
    EXPECT_EQ(home_->builds(), before + 1) << s.what;  // web again, api kept
  }
  // What is kept still shows what it showed, with its ages made now.
  Answer a = get(
      [this](http::Request& q, http::Response& r) {
        render::liveHandler(*views_, {{"reporows", home_->reporows()}})(q, r);
      },
      "/live/reporows");
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("web-prod"));
  EXPECT_THAT(a.body, HasSubstr("<h2 class=\"repo-name\">"));
}

}  // namespace
}  // namespace kelvane::farmer::pages
