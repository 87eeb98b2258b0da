// Each deploy's page: what it carried since the service's previous deploy, who shipped it, and
// the link that leads from /deploys?repo= to the repo's page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dashboard_fixture.h"

namespace kelvane::farmer::pages {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;

class DeployPageTest : public testing::DashboardTest {};

// Between the two deploys main gains a merged change and a plain commit, so the second page has to
// show both kinds.
TEST_F(DeployPageTest, TheFirstDeployAndTheNext) {
  addHosted("web");
  service("web", "web-prod");
  int64_t ann = person("ann@example.com", true, "Ann");
  (void)ann;
  // The one commit addHosted() made. The second deploy is compared with it and so carries two
  // commits, sha and plain.
  std::string base = tip("web", "main");
  int64_t first = deploy("web", "web-prod", base, "ann@example.com");
  std::string id = openChange("web", "add search");
  std::string sha = merge("web", id, "search.c");
  std::string plain = commit("web", "main", "tidy up\n", {{"tidy.txt", "t\n"}});
  int64_t second = deploy("web", "web-prod", plain, "someone@example.com");

  Answer a = deployPage("/deploys/" + std::to_string(first));
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("<title>web-prod " + base.substr(0, 8) + "</title>"));
  // Only the repo's first commit then; no previous deploy to compare with.
  a = deployPage("/deploys/" + std::to_string(first));
  EXPECT_THAT(a.body, HasSubstr("Ann &lt;ann@example.com&gt;"));
  EXPECT_THAT(a.body, HasSubstr("the first deploy of this service"));
  // No file of a diff is rendered when there is nothing to compare with.
  EXPECT_THAT(a.body, Not(HasSubstr("diff-file")));

  a = deployPage("/deploys/" + std::to_string(second));
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("someone@example.com"));
  EXPECT_THAT(a.body, HasSubstr("href=\"/change/" + id + "\""));
  EXPECT_THAT(a.body, HasSubstr("add search"));
  EXPECT_THAT(a.body, HasSubstr(sha.substr(0, 8)));
  EXPECT_THAT(a.body, HasSubstr("tidy up"));  // a commit of no change, by its subject
  EXPECT_THAT(a.body, HasSubstr("search.c"));
  EXPECT_THAT(a.body, HasSubstr("tidy.txt"));
  EXPECT_THAT(a.body, HasSubstr("href=\"/repo/web\""));
}

// A service named like a person (made before service names were checked) is shown as the
// service it is.
TEST_F(DeployPageTest, AServiceDeployerReadsAsAService) {
  addHosted("web");
  service("web", "web-prod");
  // The account has no email and its name looks like an address, so the deployer can only match by
  // name; the service flag then gives the "(service)" suffix.
  must("INSERT INTO account (email, name, service) VALUES ('', 'ivan@example.com', true)");
  int64_t id = deploy("web", "web-prod", tip("web", "main"), "ivan@example.com");
  Answer a = deployPage("/deploys/" + std::to_string(id));
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("ivan@example.com (service)"));
}

TEST_F(DeployPageTest, RefusedNumbers) {
  struct Case {
    std::string target;
    int status;
  };
  // 99999999999999999999 is all digits but beyond a 64-bit integer, whose maximum is about 9.2e18,
  // so it is refused like "x" and the empty number. 12345 parses, but no deploy has it.
  for (const Case& c : {
           Case{"/deploys/x", 400},
           Case{"/deploys/", 400},
           Case{"/deploys/99999999999999999999", 400},
           Case{"/deploys/12345", 404},
       }) {
    EXPECT_EQ(deployPage(c.target).status, c.status) << c.target;
  }
}

TEST_F(DeployPageTest, TooManyFilesAreNamedNotShown) {
  addHosted("web");
  service("web", "web-prod");
  // An earlier deploy is needed: a service's first deploy shows no diff, so the missing
  // "diff-file" below would prove nothing.
  deploy("web", "web-prod", tip("web", "main"));
  std::vector<farmer::testing::FileEdit> files;
  // 301 distinct files in one commit take the page past what it will show, so it gives the count
  // instead.
  for (int i = 0; i < 301; i++) files.push_back({"f" + std::to_string(i), "x\n"});
  int64_t big = deploy("web", "web-prod", commit("web", "main", "many\n", files));
  Answer a = deployPage("/deploys/" + std::to_string(big));
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("(301 files, too many to show; read them on the changes above)"));
  EXPECT_THAT(a.body, Not(HasSubstr("diff-file")));
}

TEST_F(DeployPageTest, DeploysOfARepoLeadToItsPage) {
  struct Case {
    std::string target, location;
  };
  // A missing, empty or malformed repo leads home, so "../etc" never becomes part of the Location
  // path.
  for (const Case& c : {
           Case{"/deploys?repo=web", "/repo/web"},
           Case{"/deploys", "/"},
           Case{"/deploys?repo=", "/"},
           Case{"/deploys?repo=../etc", "/"},
       }) {
    // The handler is static and runs without a page object. No repo was added here, so "web" is
    // redirected on its form alone.
    Answer a = accounts::testing::call(DeployPage::deploysRedirect, {.target = c.target});
    EXPECT_EQ(a.status, 303) << c.target;
    EXPECT_EQ(a.headers.get("Location"), c.location) << c.target;
  }
}

// An empty deployer is unknown even when a name is given. The result is plain text with bare angle
// brackets; on the page they appear escaped, as the first test expects.
TEST(DeployerText, AsThePageShowsIt) {
  EXPECT_EQ(deployerText("", "Ann"), "(unknown)");
  EXPECT_EQ(deployerText("ann@example.com", "Ann"), "Ann <ann@example.com>");
  EXPECT_EQ(deployerText("ci-bot", ""), "ci-bot");
}

}  // namespace
}  // namespace kelvane::farmer::pages
