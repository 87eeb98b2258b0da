// Services and deploys against PostgreSQL and a real bare repository: registering and
// removing services, where a change is live by ancestry (rollbacks included), what a deploy
// shipped, and the rows of a shipped list.
#include <gtest/gtest.h>

#include "changes_fixture.h"
#include "farmer/deploys/deploys.h"
#include "farmer/deploys/services.h"

namespace kelvane::farmer::testing {
namespace {

// Repo web has two services, neither deployed yet, and api has none. merge() puts a commit on main
// and records it as a merged change, deploy() records that a service now runs a commit, and
// liveOn() shows what follows for each service. The tests build a short history with the first two
// and then ask where a change is live or what a deploy carried.
class DeploysDb : public HostedRepoTest {
 protected:
  void SetUp() override {
    HostedRepoTest::SetUp();
    addRepo("web");
    addRepo("api");
    for (const char* s : {"web-prod", "web-staging"}) {
      auto st = deploys::addService(ctx_, pool(), "web", s);
      ASSERT_TRUE(st) << st.error().message();
    }
  }
  // A squash commit on main recorded as the merge of change num.
  std::string merge(int64_t num, const std::string& title) {
    // Goes on top of main's tip, so successive merges are ancestors of one another in the order of
    // the calls.
    std::string sha = commit("web", "main", title + "\n", {{title + ".txt", "x\n"}});
    // The row is written directly, with the commit on main serving as both head and merge_sha ($3
    // twice). There is no branch and no real merge behind it.
    must(
        "INSERT INTO change (repo, num, branch, head, status, merge_sha, title, body) "
        "VALUES ('web', $1, $2, $3, 'merged', $3, $4, 'because')",
        {num, "WEB-" + std::to_string(num), sha, title});
    return sha;
  }
  core::Deploy deploy(const std::string& service, const std::string& sha) {
    auto d = deploys::insertDeploy(
        ctx_, pool(), {.Repo = "web", .Service = service, .SHA = sha, .Deployer = "ci"});
    EXPECT_TRUE(d) << d.error().message();
    // A helper that returns a value cannot use ASSERT, so a failure is noted above and an empty
    // deploy is returned.
    return d ? *d : core::Deploy{};
  }
  std::vector<std::string> liveOn(const std::string& mergeSHA) {
    // The repo and the merge commit are all that is filled in, so the answer has to come from
    // these two and the recorded deploys.
    core::Change c{.Repo = "web", .MergeSHA = mergeSHA};
    auto states = deploys::changeIsLive(ctx_, pool(), *git_, c);
    EXPECT_TRUE(states) << states.error().message();
    std::vector<std::string> out;
    // The condition keeps a failed result from being read. Both branches give a temporary vector,
    // which the loop keeps alive until it ends.
    for (const auto& s : states ? *states : std::vector<deploys::ServiceState>{}) {
      out.push_back(s.Service.Name + (s.Live ? " live" : " not live"));
    }
    return out;
  }
};

TEST_F(DeploysDb, ServicesRegisteredOnceListedAndRemovedUnlessTheyShipped) {
  ASSERT_TRUE(deploys::addService(ctx_, pool(), "web", "web-prod")) << "twice is no error";
  ASSERT_TRUE(deploys::addService(ctx_, pool(), "api", "api-prod"));
  // An empty repo name lists the services of every repo, sorted by repo and then name, so api-prod
  // comes first although it was added last.
  auto all = deploys::listServices(ctx_, pool(), "");
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& s : *all) names.push_back(s.Repo + "/" + s.Name + (s.Live ? " live" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"api/api-prod", "web/web-prod", "web/web-staging"}));

  deploy("web-prod", tip("web", "main"));
  auto web = deploys::listServices(ctx_, pool(), "web");
  ASSERT_TRUE(web);
  ASSERT_EQ(web->size(), 2u);
  // Must hold before the deploy's fields are read; a service that never shipped has no Live value,
  // as the second entry shows.
  ASSERT_TRUE((*web)[0].Live);
  EXPECT_EQ((*web)[0].Live->Deployer, "ci");
  EXPECT_EQ((*web)[0].Live->Service, "web-prod");
  EXPECT_FALSE((*web)[1].Live);

  EXPECT_EQ(*deploys::serviceDeployed(ctx_, pool(), "web", "web-prod"), true);
  EXPECT_EQ(*deploys::serviceDeployed(ctx_, pool(), "web", "web-staging"), false);
  // web-staging has never been deployed, so it can go; web-prod, which has, is left in place.
  ASSERT_TRUE(deploys::removeService(ctx_, pool(), "web", "web-staging"));
  EXPECT_EQ(*deploys::serviceExists(ctx_, pool(), "web", "web-staging"), false);
  EXPECT_EQ(*deploys::serviceExists(ctx_, pool(), "web", "web-prod"), true);
}

TEST_F(DeploysDb, ServiceNameRule) {
  for (const char* good : {"web-prod", "A_1", "x"}) EXPECT_TRUE(deploys::isServiceName(good));
  // Letters, digits, hyphen and underscore pass above. The empty name, a blank, a slash, a dot and
  // the accented letter, which is not ASCII, are refused.
  for (const char* bad : {"", "web prod", "web/prod", "web.prod", "wéb"}) {
    EXPECT_FALSE(deploys::isServiceName(bad)) << bad;
  }
}

TEST_F(DeploysDb, LiveByAncestryAndARollbackTakesItBack) {
  std::string one = merge(1, "one");
  std::string two = merge(2, "two");
  EXPECT_EQ(liveOn(one), (std::vector<std::string>{"web-prod not live", "web-staging not live"}));
  // Commit two has one as its parent, so shipping two makes both changes live on web-prod. Staging
  // runs one itself, which counts as live, but two is not in its history.
  deploy("web-prod", two);
  deploy("web-staging", one);
  EXPECT_EQ(liveOn(one), (std::vector<std::string>{"web-prod live", "web-staging live"}));
  EXPECT_EQ(liveOn(two), (std::vector<std::string>{"web-prod live", "web-staging not live"}));
  // The latest deploy of a service decides, not the furthest commit it ever ran: one does not
  // contain two, so two is no longer live on web-prod.
  deploy("web-prod", one);  // rolled back
  EXPECT_EQ(liveOn(two), (std::vector<std::string>{"web-prod not live", "web-staging not live"}));
  EXPECT_EQ(liveOn(""), (std::vector<std::string>{"web-prod not live", "web-staging not live"}))
      << "a change without a squash commit is live nowhere";
}

TEST_F(DeploysDb, ShippedChangesAreTheMergesSinceThePreviousDeploy) {
  core::Deploy first = deploy("web-prod", tip("web", "main"));
  auto none = deploys::shippedChanges(ctx_, pool(), *git_, first);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty()) << "a first deploy has nothing to compare with";

  merge(1, "one");
  // This commit lies between the two deploys but belongs to no change, so it must not appear in
  // the shipped list.
  commit("web", "main", "by hand\n", {{"hand.txt", "x\n"}});
  std::string three = merge(3, "three");
  // If this counted as the previous deploy, the next one would start from the same commit and its
  // list would be empty.
  deploy("web-staging", three);  // another service's deploys do not count
  core::Deploy second = deploy("web-prod", three);
  auto shipped = deploys::shippedChanges(ctx_, pool(), *git_, second);
  ASSERT_TRUE(shipped) << shipped.error().message();
  // Newest merge first: three landed after one.
  EXPECT_EQ(*shipped, (std::vector<std::string>{"WEB-3", "WEB-1"}));

  auto prev = deploys::prevDeploy(ctx_, pool(), second);
  ASSERT_TRUE(prev && *prev);
  EXPECT_EQ((*prev)->ID, first.ID);
  auto found = deploys::findDeploy(ctx_, pool(), second.ID);
  ASSERT_TRUE(found && *found);
  // Compares the whole deploy, so the row read back must match what insertDeploy returned in every
  // compared field.
  EXPECT_EQ(**found, second);
}

TEST_F(DeploysDb, LandedRowsNameTheChangeOrTheCommit) {
  std::string one = merge(1, "one");
  std::string hand = commit("web", "main", "by hand\n", {{"hand.txt", "x\n"}});
  // The range starts at the parent of one, so it covers one itself and the commit made by hand
  // after it.
  auto log = git::commitLogN(ctx_, *git_, "web", one + "~1..main", 0);
  ASSERT_TRUE(log) << log.error().message();
  std::vector<std::string> shas;
  for (const auto& c : *log) shas.push_back(c.SHA);
  // Both SHAs are asked for, but the commit by hand is no change's merge and finds no match.
  auto merged = deploys::changesByMergeSHA(ctx_, pool(), "web", shas);
  ASSERT_TRUE(merged) << merged.error().message();
  // Rows follow the log, newest first. A commit without a change is labelled by the first eight
  // characters of its SHA and has no URL, body or separate SHA; a merged one is labelled by its
  // change and links to it.
  EXPECT_EQ(deploys::landedRows(*log, *merged),
            (std::vector<deploys::LandedRow>{
                {.Label = hand.substr(0, 8), .Title = "by hand"},
                {.Label = "WEB-1",
                 .URL = "/change/WEB-1",
                 .Title = "one",
                 .Body = "because",
                 .SHA = one.substr(0, 8)},
            }));
}

}  // namespace
}  // namespace kelvane::farmer::testing
