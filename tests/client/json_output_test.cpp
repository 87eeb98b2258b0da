// --json prints the farmer's answer as it came, for scripts; list --all says each change's
// status.
#include "base/text.h"
#include "client_fixture.h"

namespace kelvane::client::testing {
namespace {

using namespace std::chrono_literals;

// Holds one clone and three changes, one for each status the list can show. Only change 7 has a
// head commit and a head state.
class JsonOutput : public ClientFixture {
 protected:
  JsonOutput() {
    clone_ = farmerRepo("app");
    storeToken("tok-ann");
    // The list prints ages, so times are set back from the present: now - 2h reads "2 hours ago"
    // however late the test runs.
    auto now = std::chrono::system_clock::now();
    addChange({.Num = 7,
               .Title = "Fix parser",
               .Head = fakeSHA('a'),
               .Author = "ann",
               .UpdatedAt = now - 2h,
               .HeadState = "green"});
    addChange({.Num = 8,
               .Title = "Old work",
               .Status = "merged",
               .Author = "bob",
               .UpdatedAt = now - 3h});
    addChange(
        {.Num = 9, .Title = "Dropped", .Status = "closed", .Author = "bob", .UpdatedAt = now - 4h});
  }
  // Answers GET path with body as JSON, whatever the stand-in would have said.
  void answer(const std::string& path, const std::string& body,
              const std::string& type = "application/json; charset=utf-8") {
    // The lambda copies path, body and type because it is called after this method has returned.
    // s.path excludes the query, so "/api/changes" also matches a request with ?repo=app. A later
    // call replaces the answer set before.
    farmer_.intercept = [=](const Seen& s) -> std::optional<Answer> {
      if (s.method != "GET" || s.path != path) return std::nullopt;
      return Answer{.status = 200, .contentType = type, .body = body};
    };
  }
  std::string clone_;
};

TEST_F(JsonOutput, PrintsTheAnswerAsItCame) {
  // Spacing, key order and an unknown key all survive: nothing is decoded and encoded again.
  const std::string change =
      "{\n  \"ID\": \"APP-7\", \"Status\":\"in progress\",\n  \"Future\": [1, 2]\n}";
  // The two bytes of the accented letter have to come out raw, unlike the control characters in
  // the last case.
  const std::string changes = "[ {\"ID\":\"APP-7\",\"Title\":\"caf\xc3\xa9\"} ]\n";
  const std::string deploys = "[{\"ID\":2,\"Service\":\"web\"}]\n";
  const std::string services = "[{\"Name\":\"web\",\"Live\":null}]";
  struct Case {
    std::vector<std::string> args;
    std::string path, body, out;
  };
  // A newline is added only where the body does not end in one: change and services gain it,
  // changes and deploys do not. In the last body the digit 2 is written \x32 because a hex escape
  // takes in all hex digits after it, so \x9b2 would be read as one escape.
  const Case cases[] = {
      {{"show", "--json", "APP-7"}, "/api/changes/APP-7", change, change + "\n"},
      {{"list", "--json"}, "/api/changes", changes, changes},
      {{"deploy", "list", "--json"}, "/api/deploys", deploys, deploys},
      {{"deploy", "live", "--json"}, "/api/deploys", services, services + "\n"},
      // A C1 control character may stand raw inside a JSON string; on the way out it is
      // escaped, so the value is the same and no terminal acts on it.
      {{"list", "--json"},
       "/api/changes",
       "[{\"Title\":\"a\xc2\x9b\x32J\x7f\"}]",
       "[{\"Title\":\"a\\u009b2J\\u007f\"}]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    answer(c.path, c.body);
    Ran r = kelvane(c.args, clone_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(JsonOutput, SendsTheSameQueriesAsTheTables) {
  struct Case {
    std::vector<std::string> args;
    std::string request;
  };
  // Path and query are joined with "?", so a request without a query ends in a bare one. The text
  // is compared whole, which makes the parameter order count: live comes before repo, and repo
  // before service or status.
  const Case cases[] = {
      {{"list", "--json"}, "/api/changes?repo=app&status=in+progress"},
      {{"list", "--all", "--json"}, "/api/changes?repo=app"},
      {{"show", "--json"}, "/api/changes/APP-7?"},
      {{"deploy", "list", "--service", "web", "--json"}, "/api/deploys?repo=app&service=web"},
      {{"deploy", "live", "--json"}, "/api/deploys?live=1&repo=app"},
  };
  // The show case names no change, so its ID has to come from the checked-out branch.
  git(clone_, {"checkout", "-q", "-b", "APP-7"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Ran r = kelvane(c.args, clone_);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
    // Only the last request is compared, so one sent earlier by the same command would not matter.
    const Seen s = farmer_.seen().back();
    EXPECT_EQ(s.path + "?" + s.query, c.request);
  }
  // What the stand-in sent is what is printed.
  Ran r = kelvane({"show", "--json", "APP-7"}, clone_);
  EXPECT_NE(r.out.find("\"ID\":\"APP-7\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"HeadState\":\"green\""), std::string::npos) << r.out;
}

TEST_F(JsonOutput, RefusesWhatTheTableWouldRefuse) {
  struct Case {
    std::string body, type, err;
  };
  // The cases fail one step later each time: wrong content type, then text that is not JSON, then
  // valid JSON that is an object where a list needs an array.
  const Case cases[] = {
      {"<html>hi</html>", "text/html",
       "/api/changes: got text/html, not json; is the farmer up to date?\n"},
      {"[{\"ID\":", "application/json", "/api/changes: decoding answer: invalid JSON\n"},
      {"{\"ID\":\"APP-7\"}", "application/json",
       "/api/changes: decoding answer: want a JSON array\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answer("/api/changes", c.body, c.type);
    Ran r = kelvane({"list", "--json"}, clone_);
    EXPECT_EQ(r.status, 1);
    // Nothing may reach standard output on a refusal, so a script reading it never gets part of a
    // bad answer.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Change 7 is green from the start, so the wait can end without the test altering anything.
TEST_F(JsonOutput, WaitingPrintsTheLastAnswer) {
  Ran r = kelvane({"show", "--wait", "--json", "APP-7"}, clone_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{")) << r.out;
  EXPECT_NE(r.out.find("\"HeadState\":\"green\""), std::string::npos) << r.out;
  // Progress goes to standard error, which leaves standard output as pure JSON. aaaaaaa is the
  // first seven digits of fakeSHA('a').
  EXPECT_EQ(r.err, "waiting on aaaaaaa\n");
}

TEST_F(JsonOutput, ListAllShowsEachStatus) {
  Ran r = kelvane({"list", "--all"}, clone_);
  EXPECT_EQ(r.status, 0) << r.err;
  // Changes 8 and 9 were added without a head commit, which the table shows as "= base". The
  // columns are padded to their widest entry, so a longer title in the fixture shifts this text.
  EXPECT_EQ(r.out,
            "ID     Status       Title       Head     Updated      Author\n"
            "APP-7  in progress  Fix parser  aaaaaaa  2 hours ago  ann\n"
            "APP-8  merged       Old work    = base   3 hours ago  bob\n"
            "APP-9  closed       Dropped     = base   4 hours ago  bob\n");
  // Without --all only changes in progress are listed, and the Status column is left out.
  r = kelvane({"list"}, clone_);
  EXPECT_EQ(r.out,
            "ID     Title       Head     Updated      Author\n"
            "APP-7  Fix parser  aaaaaaa  2 hours ago  ann\n");
}

}  // namespace
}  // namespace kelvane::client::testing
