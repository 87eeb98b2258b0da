/*
 * Drives a Client over HTTP against a StandInFarmer and checks both ends: what the farmer received
 * and what the caller got back. The fixture points the client at the farmer with ann's token and
 * seeds one repo and one change. A test then lets the farmer answer from its records or installs
 * an intercept that returns a canned Answer. Refusals are compared as whole messages, because the
 * commands print them as they stand.
 */
#include "client/api.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/records.h"
#include "stand_in_farmer.h"

namespace kelvane::client {
namespace {

using testing::Answer;
using testing::Seen;
using testing::StandInFarmer;

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    client_.Base = FarmerURL{"http", farmer_.host()};
    client_.Token = "tok-ann";
    // The farmer's records are written under its lock, here and in the tests below.
    std::lock_guard lock(farmer_.mu());
    farmer_.repos.push_back({.Slug = "app", .Owner = "acme", .Name = "app", .State = "ready"});
    farmer_.changes.push_back({.Repo = "app",
                               .Num = 7,
                               .ID = "APP-7",
                               .Branch = "APP-7",
                               .Status = "in progress",
                               .Author = "ann"});
  }
  // Declared before client_, so it is destroyed after the client that talks to it.
  StandInFarmer farmer_;
  Client client_;
};

TEST_F(ApiTest, RequestCarriesTokenQueryAndBody) {
  auto list = client_.call<std::vector<core::Change>>("GET", "/api/changes",
                                                      {{"status", "in progress"}, {"repo", "app"}});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "APP-7");
  // This call has a body and the one before has none, which is what decides the content types
  // checked below.
  auto patched = client_.call<core::Change>("PATCH", "/api/changes/APP-7", {},
                                            jsonObject({{"Title", "Fix \"parser\"\n"}}));
  ASSERT_TRUE(patched) << patched.error().message();
  EXPECT_EQ(patched->Title, "Fix \"parser\"\n");

  auto seen = farmer_.seen();
  // ASSERT, because the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok-ann");
  EXPECT_EQ(seen[0].query, "repo=app&status=in+progress");  // keys in order, escaped
  EXPECT_EQ(seen[0].contentType, "");
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].contentType, "application/json");
  EXPECT_EQ(seen[1].body, R"({"Title":"Fix \"parser\"\n"})");
}

// A row either supplies a canned answer or leaves the farmer to refuse by itself. In both cases
// the message starts with the request path. The two rows with a success status show that 200 alone
// is not trusted: the content type is checked first, then the JSON.
TEST_F(ApiTest, RefusalsAndOddAnswersBecomeErrors) {
  struct Case {
    std::string name;
    std::optional<Answer> answer;  // none: the stand-in's own
    std::string method, path;
    std::string want;
  };
  // Longer than the 4096 bytes of an error body that reach the message, so the cut is visible.
  const std::string big(10000, 'x');
  const Case cases[] = {
      {"farmer's refusal", std::nullopt, "PATCH", "/api/changes/APP-7",
       "/api/changes/APP-7: status may only be set to closed"},
      {"unknown change", std::nullopt, "GET", "/api/changes/app-9",
       "/api/changes/app-9: no change APP-9"},
      {"bare 404", Answer{404, "", ""}, "GET", "/api/changes/APP-7",
       "/api/changes/APP-7: 404 Not Found"},
      {"proxy page", Answer{200, "text/html; charset=utf-8", "<html>login</html>"}, "GET",
       "/api/changes/APP-7",
       "/api/changes/APP-7: got text/html; charset=utf-8, not json; is the farmer up to date?"},
      {"long error body", Answer{502, "text/plain", big}, "GET", "/api/changes/APP-7",
       "/api/changes/APP-7: " + std::string(4096, 'x')},
      {"not JSON after all", Answer{200, "application/json", "{"}, "GET", "/api/changes/APP-7",
       "/api/changes/APP-7: decoding Change: invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    farmer_.intercept = [&](const Seen&) { return c.answer; };
    // The farmer accepts no status but closed, so this body provokes the refusal in the first row.
    auto body = c.method == "PATCH" ? std::optional<std::string>(jsonObject({{"Status", "merged"}}))
                                    : std::nullopt;
    auto got = client_.call<core::Change>(c.method, c.path, {}, body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The last intercept refers to the loop's variable, which no longer exists, and the next call
  // needs the farmer's own answer.
  farmer_.intercept = nullptr;
  // Works on a copy, so client_ keeps its valid token.
  Client wrongToken = client_;
  wrongToken.Token = "tok-nobody";
  auto refused = wrongToken.call<core::Change>("GET", "/api/changes/APP-7");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "/api/changes/APP-7: unauthorized");
}

// With no answer to quote, the message gives the method and the full URL with its query. Only this
// prefix is compared, since the rest depends on how the connection failed.
TEST_F(ApiTest, TransportFailureNamesTheRequest) {
  Client gone = client_;
  gone.Base = FarmerURL{"http", "127.0.0.1:1"};
  auto got = gone.call<core::Change>("GET", "/api/changes/APP-7", {{"wait", "1"}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().message().starts_with("GET http://127.0.0.1:1/api/changes/APP-7?wait=1: "))
      << got.error().message();
}

TEST_F(ApiTest, GetTextStreamsTextOnly) {
  {
    std::lock_guard lock(farmer_.mu());
    // 300000 bytes plus the five of "\nend\n" make the 300005 expected below, both as the returned
    // count and as the size of the stream.
    farmer_.runs[1] = {.output = std::string(300000, 'o') + "\nend\n"};
    farmer_.runs[2] = {};
    farmer_.runs[3] = {.running = true};
  }
  std::ostringstream out;
  auto n = client_.getText("/api/checks/1/output", {}, out);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 300005u);
  EXPECT_EQ(out.str().size(), 300005u);

  // Shared by the three calls that must write nothing: an empty output, a refusal and an answer of
  // the wrong type. The check at the end covers them together, so an error body that leaked into
  // the output would show.
  std::ostringstream none;
  auto empty = client_.getText("/api/checks/2/output", {}, none);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, 0u);

  auto running = client_.getText("/api/checks/3/output", {}, none);
  ASSERT_FALSE(running);
  EXPECT_EQ(
      running.error().message(),
      "/api/checks/3/output: run 3 is still running; watch it at " + farmer_.url() + "/checks/3");

  farmer_.intercept = [](const Seen&) {
    return std::optional<Answer>(Answer{200, "application/json", "{}"});
  };
  auto wrongType = client_.getText("/api/checks/1/output", {}, none);
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().message(),
            "/api/checks/1/output: got application/json, not text; is the farmer up to date?");
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace kelvane::client
