// /api/deploys over real HTTP: the refusals of a reported deploy, what the database assigns,
// the listing with its filters and limit, and the live services with what each shipped.
#include <gtest/gtest.h>

#include <cctype>

#include "api_fixture.h"
#include "farmer/deploys/services.h"

namespace kelvane::farmer::testing {
namespace {

// Reports deploys over HTTP and checks both the answers and the rows left in the database. Two
// services of repo web are registered before each test, since a deploy naming an unregistered one
// is answered 404. Tests build history on main with merged() or plain commits, report commits
// through deploy() or deployed(), then read them back through the listing or the live view. Order
// matters: what a deploy ships is worked out from the service's previous deploy, so the baseline
// must be reported before the commits that follow it.
class DeployRoutesDb : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    for (const char* s : {"web-prod", "web-staging"}) {
      auto st = deploys::addService(ctx_, pool(), "web", s);
      ASSERT_TRUE(st) << st.error().message();
    }
  }
  // A squash commit on main recorded as the merge of a new change with title.
  std::string merged(const std::string& title) {
    // The API creates the change, but its merge is written straight into the row, so the merger
    // never runs. The file is named after the title, so each title used here adds a new file and
    // gives its own commit.
    core::Change c = create();
    std::string sha = commit("web", "main", title + "\n", {{title + ".txt", "x\n"}});
    must("UPDATE change SET status = 'merged', merge_sha = $2, title = $3 WHERE num = $1",
         {c.Num, sha, title});
    return sha;
  }
  // The values go into the JSON unescaped. The extra text lands after the closing quote of SHA, so
  // it must start with a comma, as in ,"SourceRef":"v1".
  RawResponse deploy(const std::string& service, const std::string& sha,
                     const std::string& extra = "") {
    return call(
        "POST", "/api/deploys",
        R"({"Repo":"web","Service":")" + service + R"(","SHA":")" + sha + "\"" + extra + "}");
  }
  core::Deploy deployed(const std::string& service, const std::string& sha) {
    RawResponse r = deploy(service, sha);
    // Non-fatal checks are needed because gtest's ASSERT macros only work in functions returning
    // void. On failure the caller gets an empty Deploy and the test goes on.
    EXPECT_EQ(r.status, 201) << r.body;
    auto d = core::decodeJson<core::Deploy>(r.body);
    EXPECT_TRUE(d) << r.body;
    return d ? *d : core::Deploy{};
  }
};

TEST_F(DeployRoutesDb, ReportRefusals) {
  const std::string main = tip("web", "main");
  // Forty hex digits pass the format check, so this case gets as far as looking the commit up in
  // the repository.
  const std::string missing(40, 'c');
  // The repo cases with a slash or an unknown name carry neither SHA nor service, so they also pin
  // that the repo is judged first. An empty text marks a body that fails to decode.
  struct Case {
    std::string what, body;
    int status;
    std::string text;
  } cases[] = {
      {"not json", "{", 400, ""},
      {"sha not text", R"({"Repo":"web","SHA":1})", 400, ""},
      {"no repo", R"({"Service":"web-prod","SHA":")" + main + "\"}", 400, "bad repo"},
      {"repo with a slash", R"({"Repo":"a/b"})", 400, "bad repo"},
      {"unknown repo", R"({"Repo":"api"})", 404, "unknown repo api"},
      {"short sha", R"({"Repo":"web","Service":"web-prod","SHA":")" + main.substr(0, 7) + "\"}",
       400, "sha must be a full 40-character commit hash"},
      {"no service", R"({"Repo":"web","SHA":")" + main + "\"}", 400, "service is required"},
      {"service with a space", R"({"Repo":"web","Service":"web prod","SHA":")" + main + "\"}", 400,
       "service must be alphanumeric, '_', or '-'"},
      {"unknown service", R"({"Repo":"web","Service":"web-dev","SHA":")" + main + "\"}", 404,
       "unknown service web/web-dev; register it at /settings"},
      {"commit the repository lacks",
       R"({"Repo":"web","Service":"web-prod","SHA":")" + missing + "\"}", 400,
       "commit " + missing +
           " is not in repo web; push it to the farmer before reporting its deploy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawResponse r = call("POST", "/api/deploys", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.text.empty()) {
      // Only the prefix is pinned; the rest of a decoding error is left open.
      EXPECT_TRUE(r.body.starts_with("bad request: ")) << r.body;
    } else {
      EXPECT_EQ(r.body, c.text + "\n");
    }
  }
  EXPECT_EQ(count("SELECT 1 FROM deploy"), 0);
}

TEST_F(DeployRoutesDb, TheDatabaseNumbersAndTimesADeploy) {
  const std::string main = tip("web", "main");
  std::string upper = main;
  // Digits stay as they are and a to f become capitals, so the stored hash shows whether the
  // spelling was normalized.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  RawResponse r = deploy("web-prod", upper,
                         R"(,"ID":77,"DeployedAt":"2001-01-01T00:00:00Z","SourceRef":"v1",)"
                         R"("Changes":["WEB-9"])");
  ASSERT_EQ(r.status, 201) << r.body;
  auto d = core::decodeJson<core::Deploy>(r.body);
  ASSERT_TRUE(d);
  EXPECT_NE(d->ID, 77);
  // An hour's margin tolerates clock differences while still ruling out the 2001 time that was
  // sent.
  EXPECT_GT(d->DeployedAt, std::chrono::system_clock::now() - std::chrono::hours(1));
  EXPECT_EQ(d->SHA, main) << "kept as git names it";
  EXPECT_EQ(d->Deployer, "ann@example.com") << "the caller when the tool names nobody";
  EXPECT_EQ(d->SourceRef, "v1");
  EXPECT_TRUE(d->Changes.empty());
  EXPECT_EQ(count("SELECT 1 FROM deploy WHERE id = $1 AND sha = $2 AND deployer = $3",
                  {d->ID, main, std::string("ann@example.com")}),
            1);
  // Lower-case keys are accepted too, and the same commit can be reported again for the same
  // service.
  r = call("POST", "/api/deploys",
           R"({"repo":"web","service":"web-prod","sha":")" + main + R"(","deployer":"ci"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(core::decodeJson<core::Deploy>(r.body)->Deployer, "ci");
}

TEST_F(DeployRoutesDb, ListingFiltersAndLimits) {
  const std::string main = tip("web", "main");
  // Repeated reports of one commit each make a row: three here and one for staging give the four
  // listed below.
  for (int i = 0; i < 3; i++) deployed("web-prod", main);
  core::Deploy staging = deployed("web-staging", main);
  auto all = decodeList<core::Deploy>(call("GET", "/api/deploys").body);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().ID, staging.ID) << "newest first";
  auto prod =
      decodeList<core::Deploy>(call("GET", "/api/deploys?repo=web&service=web-prod&limit=2").body);
  ASSERT_TRUE(prod);
  ASSERT_EQ(prod->size(), 2u);
  EXPECT_GT((*prod)[0].ID, (*prod)[1].ID);
  EXPECT_EQ((*prod)[0].Service, "web-prod");
  // A service nobody registered gives an empty list rather than a 404, and a very large limit is
  // not refused.
  EXPECT_EQ(call("GET", "/api/deploys?service=none&limit=9999").body, "[]\n");
  // The live view checks the repo name as well, and %20 is judged as the space it decodes to.
  struct {
    std::string target;
    int status;
    std::string text;
  } refusals[] = {
      {"/api/deploys?limit=0", 400, "bad limit"},
      {"/api/deploys?limit=x", 400, "bad limit"},
      {"/api/deploys?repo=a%20b", 400, "bad repo"},
      {"/api/deploys?live=1&repo=..", 400, "bad repo"},
  };
  for (const auto& c : refusals) {
    RawResponse r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.text + "\n") << c.target;
  }
}

TEST_F(DeployRoutesDb, LiveServicesWithWhatTheirDeployShipped) {
  // This deploy is the baseline: the next one ships the commits after it, namely alpha, the
  // unlabelled one and beta. The unlabelled commit belongs to no change, which leaves WEB-2 and
  // WEB-1.
  const std::string first = tip("web", "main");
  deployed("web-prod", first);
  std::string a = merged("alpha");
  commit("web", "main", "unlabelled\n", {{"plain.txt", "x\n"}});
  std::string b = merged("beta");
  deployed("web-prod", b);

  // The live view ignores the limit, so x passes here though the plain listing answers it with
  // 400.
  auto live = decodeList<core::Service>(call("GET", "/api/deploys?live=1&repo=web&limit=x").body);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].Name, "web-prod");
  ASSERT_TRUE((*live)[0].Live);
  EXPECT_EQ((*live)[0].Live->SHA, b);
  EXPECT_EQ((*live)[0].Live->Changes, (std::vector<std::string>{"WEB-2", "WEB-1"}))
      << "newest first, only squash commits of merged changes";
  EXPECT_EQ((*live)[1].Name, "web-staging");
  EXPECT_FALSE((*live)[1].Live) << "never deployed";

  // A first deploy ships nothing it can name.
  deployed("web-staging", a);
  live = decodeList<core::Service>(call("GET", "/api/deploys?live=1").body);
  ASSERT_TRUE(live);
  ASSERT_TRUE((*live)[1].Live);
  // The deployed commit is itself the merge of WEB-1, so the list is empty for want of an earlier
  // web-staging deploy; those of web-prod do not count.
  EXPECT_TRUE((*live)[1].Live->Changes.empty());
  EXPECT_EQ(call("GET", "/api/deploys?live=1&repo=none").body, "[]\n");
}

}  // namespace
}  // namespace kelvane::farmer::testing
