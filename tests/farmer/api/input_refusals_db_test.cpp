// What the API refuses at the door, over real HTTP against PostgreSQL: text the database cannot
// store (a zero byte, invalid UTF-8) in any body field or query value, texts past their limits,
// and bodies with something after their JSON value. Each is 400 with the field named, and
// nothing is stored. Registration leaves no repository behind when its row is not made, and
// services are told apart from people.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "farmer/input_limits.h"
#include "farmer_fixture.h"

namespace kelvane::farmer::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The repositories under the git root, and anything half-made there.
std::vector<std::string> underRoot(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) {
    std::string name = e.path().filename();
    if (name.ends_with(".git")) out.push_back(name);
  }
  return out;
}

// What the stored rows hold, to tell that a refused request changed nothing.
constexpr const char* kState =
    "SELECT (SELECT count(*) FROM repo), (SELECT count(*) FROM change),"
    " (SELECT count(*) FROM comment), (SELECT count(*) FROM deploy),"
    " (SELECT string_agg(title || '|' || body, ',' ORDER BY num) FROM change),"
    " (SELECT string_agg(body, ',' ORDER BY id) FROM comment)";

class ApiInputDb : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    change_ = create();
    push(change_);
    must("INSERT INTO service (repo, name) VALUES ('web', 'web-prod')");
    RawResponse r = call("POST", "/api/changes/" + change_.ID + "/comments", R"({"Body":"first"})");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  std::string state() {
    db::Rows rows = must(kState);
    const db::Row& row = rows[0];
    std::string out;
    for (int i = 0; i < 6; i++) out += (row.isNull(i) ? "-" : row.text(i)) + ";";
    return out;
  }
  std::string deployJSON(const std::string& extra) {
    return R"({"Repo":"web","Service":"web-prod","SHA":")" + tip("web", "main") + "\"" + extra +
           "}";
  }
  core::Change change_;
};

TEST_F(ApiInputDb, TextThatCannotBeStoredIsRefusedNamingTheField) {
  const std::string c = "/api/changes/" + change_.ID;
  // Each route with each kind of bad text in one of its fields.
  struct Route {
    std::string method, target, field;
    std::function<std::string(const std::string& value)> body;
  } routes[] = {
      {"POST", "/api/repos", "Owner",
       [](const std::string& v) { return R"({"Owner":)" + v + R"(,"Name":"n","Slug":"n"})"; }},
      {"POST", "/api/repos", "Name",
       [](const std::string& v) { return R"({"Owner":"o","Name":)" + v + R"(,"Slug":"n"})"; }},
      {"POST", "/api/changes", "Repo",
       [](const std::string& v) { return R"({"Repo":)" + v + "}"; }},
      {"PATCH", c, "Title", [](const std::string& v) { return R"({"Title":)" + v + "}"; }},
      {"PATCH", c, "Body", [](const std::string& v) { return R"({"Body":)" + v + "}"; }},
      {"POST", c + "/comments", "Body",
       [](const std::string& v) { return R"({"Body":)" + v + "}"; }},
      {"PATCH", "/api/comments/1", "Body",
       [](const std::string& v) { return R"({"Body":)" + v + "}"; }},
      {"POST", "/api/deploys", "Deployer",
       [this](const std::string& v) { return deployJSON(R"(,"Deployer":)" + v); }},
      {"POST", "/api/deploys", "SourceRef",
       [this](const std::string& v) { return deployJSON(R"(,"SourceRef":)" + v); }},
  };
  struct Bad {
    std::string what, value, fault;
  } bads[] = {
      {"zero byte", R"("a\u0000b")", "holds a zero byte"},
      {"invalid byte", "\"a\xff\"", "is not valid UTF-8"},
      {"lone surrogate", R"("\udc00")", "is not valid UTF-8"},
  };
  const std::string before = state();
  for (const Route& route : routes) {
    for (const Bad& bad : bads) {
      SCOPED_TRACE(route.method + " " + route.target + " " + route.field + ": " + bad.what);
      RawResponse r = call(route.method, route.target, route.body(bad.value));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "bad request: field \"" + route.field + "\" " + bad.fault + "\n");
    }
  }
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(fs::exists(repoDir("n")));
}

TEST_F(ApiInputDb, QueryValuesThatAreNotTextAreRefusedNamingThem) {
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/api/changes?status=%FF", "query parameter \"status\" is not valid UTF-8"},
      {"/api/changes?status=a%00", "query parameter \"status\" holds a zero byte"},
      {"/api/deploys?service=%00", "query parameter \"service\" holds a zero byte"},
      {"/api/deploys?repo=web&service=%C3", "query parameter \"service\" is not valid UTF-8"},
      {"/api/repos?repo=%ED%A0%80", "query parameter \"repo\" is not valid UTF-8"},
      {"/api/changes/" + change_.ID + "?sha=%00", "query parameter \"sha\" holds a zero byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse r = call("GET", c.target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.want + "\n");
  }
}

TEST_F(ApiInputDb, TextsPastTheirLimitsAreRefusedWithTheLimit) {
  const std::string c = "/api/changes/" + change_.ID;
  const std::string body64k(kBodyBytes + 1, 'x');
  // Characters, not bytes: 300 two-byte characters are a title that fits.
  std::string title300;
  for (int i = 0; i < 300; i++) title300 += "\xc3\xa9";
  struct Case {
    std::string what, method, target, body;
    int status;
    std::string want;
  } cases[] = {
      {"title", "PATCH", c, R"({"Title":")" + std::string(301, 't') + "\"}", 400,
       "title is longer than 300 characters"},
      {"body", "PATCH", c, R"({"Body":")" + body64k + "\"}", 400,
       "body is longer than 64 KiB (65536 bytes)"},
      {"comment", "POST", c + "/comments", R"({"Body":")" + body64k + "\"}", 400,
       "comment body is longer than 64 KiB (65536 bytes)"},
      {"comment edit", "PATCH", "/api/comments/1", R"({"Body":")" + body64k + "\"}", 400,
       "comment body is longer than 64 KiB (65536 bytes)"},
      {"owner", "POST", "/api/repos",
       R"({"Owner":")" + std::string(101, 'o') + R"(","Name":"n","Slug":"n"})", 400,
       "owner is longer than 100 characters"},
      {"name", "POST", "/api/repos",
       R"({"Owner":"o","Name":")" + std::string(101, 'n') + R"(","Slug":"n"})", 400,
       "name is longer than 100 characters"},
      {"slug", "POST", "/api/repos",
       R"({"Owner":"o","Name":"n","Slug":")" + std::string(101, 's') + "\"}", 400,
       "slug is longer than 100 characters"},
      {"branch", "POST", "/api/repos",
       R"({"Owner":"o","Name":"n","Slug":"n","DefaultBranch":")" + std::string(256, 'b') + "\"}",
       400, "default branch is longer than 255 characters"},
      {"deployer", "POST", "/api/deploys",
       deployJSON(R"(,"Deployer":")" + std::string(255, 'd') + "\""), 400,
       "deployer is longer than 254 characters"},
      {"source ref", "POST", "/api/deploys",
       deployJSON(R"(,"SourceRef":")" + std::string(256, 'r') + "\""), 400,
       "source ref is longer than 255 characters"},
      {"trailing data", "POST", c + "/comments", R"({"Body":"x"} garbage)", 400,
       "bad request: unexpected data after the JSON value"},
      {"a second value", "PATCH", c, R"({"Title":"a"}{"Title":"b"})", 400,
       "bad request: unexpected data after the JSON value"},
  };
  const std::string before = state();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawResponse r = call(k.method, k.target, k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.want + "\n");
  }
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(fs::exists(repoDir("n")));

  // At the limit is in.
  RawResponse r = call("PATCH", c, R"({"Title":")" + title300 + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  r = call("POST", c + "/comments", R"({"Body":")" + std::string(kBodyBytes, 'x') + "\"}  \n");
  EXPECT_EQ(r.status, 201) << r.body.substr(0, 200);
}

// A registration whose row cannot be made leaves no repository on disk that the front would
// serve to every token holder, and no half-made one under another name.
TEST_F(ApiInputDb, ARegistrationThatFailsLeavesNoRepository) {
  // "web" is taken as a name: the row of another slug with that name is refused.
  RawResponse r = call("POST", "/api/repos", R"({"Owner":"acme","Name":"web","Slug":"other"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("upserting repo"));
  EXPECT_FALSE(fs::exists(repoDir("other")));
  EXPECT_THAT(underRoot(root_), UnorderedElementsAre("web.git"));
  EXPECT_EQ(count("SELECT 1 FROM repo WHERE slug = 'other'"), 0);
  EXPECT_FALSE(hosting_->repoBySlug("other"));

  // One that succeeds has both, under its own name.
  githubRepo("acme", "api", {"main"});
  r = call("POST", "/api/repos", R"({"Owner":"acme","Name":"api","Slug":"api"})");
  EXPECT_EQ(r.status, 201) << r.body;
  hosting_->waitSeeders();
  EXPECT_TRUE(fs::exists(repoDir("api") / "HEAD"));
  EXPECT_TRUE(fs::exists(repoDir("api") / "hooks" / "post-receive"));
  EXPECT_EQ(count("SELECT 1 FROM repo WHERE slug = 'api'"), 1);
  EXPECT_THAT(underRoot(root_), UnorderedElementsAre("web.git", "api.git"));
  // Registering it again (a new default branch) refreshes what is there.
  r = call("POST", "/api/repos",
           R"({"Owner":"acme","Name":"api","Slug":"api","DefaultBranch":"trunk"})");
  EXPECT_EQ(r.status, 201) << r.body;
  hosting_->waitSeeders();
  EXPECT_EQ(git(repoDir("api"), {"symbolic-ref", "HEAD"}), "refs/heads/trunk");
}

// A service account named like a person (made before names were checked) keeps its name on
// the wire, where tools compare it, and says it is a service.
TEST_F(ApiInputDb, AServiceSaysItIsOne) {
  int64_t svc = must(
                    "INSERT INTO account (email, name, service) "
                    "VALUES ('', 'ivan@example.com', true) RETURNING id")[0]
                    .int64(0);
  std::string token = tokenOf(svc);
  core::Change mine = create(token);
  EXPECT_EQ(mine.Author, "ivan@example.com");
  EXPECT_TRUE(mine.AuthorIsService);

  RawResponse r =
      call("POST", "/api/changes/" + mine.ID + "/comments", R"({"Body":"lgtm"})", token);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("Author":"ivan@example.com","AuthorIsService":true,)"));
  auto shown = core::decodeJson<core::Change>(call("GET", "/api/changes/" + mine.ID).body);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->AuthorIsService);
  ASSERT_EQ(shown->Comments.size(), 1u);
  EXPECT_EQ(shown->Comments[0].Author, "ivan@example.com");
  EXPECT_TRUE(shown->Comments[0].AuthorIsService);

  r = call("POST", "/api/deploys", deployJSON(""), token);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("Deployer":"ivan@example.com","DeployerIsService":true,)"));
  auto listed = decodeList<core::Deploy>(call("GET", "/api/deploys").body);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].DeployerIsService);

  // A person's records say nothing of the kind.
  r = call("POST", "/api/deploys", deployJSON(""));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_THAT(r.body, Not(HasSubstr("IsService")));
  r = call("GET", "/api/changes/" + change_.ID);
  EXPECT_THAT(r.body, Not(HasSubstr("IsService")));
}

}  // namespace
}  // namespace kelvane::farmer::testing
