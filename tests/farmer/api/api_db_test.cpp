// The JSON API over real HTTP, against PostgreSQL and real bare repositories: every route's
// refusals with status and text, changes made, edited and closed, the review gate of comments,
// comment edits by their author only, check output, the wait on a head, and the merge's
// answers.
#include <gtest/gtest.h>

#include <future>

#include "api_fixture.h"
#include "farmer/jobs/runs_read.h"
#include "farmer_fixture.h"

namespace kelvane::farmer::testing {
namespace {

using namespace std::chrono_literals;

// Sends HTTP requests to the JSON API and checks the answers, then often reads the tables or the
// bare repository to see what a request left behind. Refusals are written as tables of cases run
// by one shared loop. Situations such as a merged status, an orphan comment or a finished check
// are set up by SQL or named queries. Changes are numbered from WEB-1 within each test, so the ids
// written in targets depend on the order of creation. Tests of waiting hold a request open on a
// second thread and wake it by hand.
struct Refusal {
  std::string what, method, target, body;
  int status;
  std::string text;
};

// Runs the cases in order against the same database and goes on after a failed one, with the trace
// naming the case. A case's text is given without the newline that ends the answer. An empty text
// stands for a decoding error, of which only the prefix is compared. Refusals must be plain text,
// although the API's successful answers are mostly JSON.
void expectRefusals(ApiTest& t, const std::vector<Refusal>& cases,
                    std::function<RawResponse(const Refusal&)> send) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.method + " " + c.target);
    RawResponse r = send(c);
    EXPECT_EQ(r.status, c.status);
    if (c.text.empty()) {
      EXPECT_TRUE(r.body.starts_with("bad request: ")) << "the decoder's words: " << r.body;
    } else {
      EXPECT_EQ(r.body, c.text + "\n");
    }
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

class ApiDb : public ApiTest {
 protected:
  // One token serves the whole table, so cases from different callers need separate calls. Pass
  // bobToken_ where the caller must not be the author of the change or comment.
  void refusals(const std::vector<Refusal>& cases, std::optional<std::string> token = {}) {
    expectRefusals(*this, cases,
                   [&](const Refusal& c) { return call(c.method, c.target, c.body, token); });
  }
};

TEST_F(ApiDb, EveryRouteNeedsAToken) {
  // The change has to exist so that its routes would find something to act on if the guard let
  // them through. It is also the one row counted at the end.
  create();
  // The unknown path is in the table because it too must answer 401: without a token, a caller
  // cannot tell which routes exist.
  const char* routes[][2] = {
      {"GET", "/api/repos"},
      {"POST", "/api/repos"},
      {"GET", "/api/changes"},
      {"POST", "/api/changes"},
      {"GET", "/api/changes/WEB-1"},
      {"PATCH", "/api/changes/WEB-1"},
      {"POST", "/api/changes/WEB-1/comments"},
      {"POST", "/api/changes/WEB-1/merge"},
      {"GET", "/api/comments/1"},
      {"DELETE", "/api/comments/1"},
      {"GET", "/api/checks/1/output"},
      {"GET", "/api/deploys"},
      {"POST", "/api/deploys"},
      {"GET", "/api/nothing"},
  };
  for (const auto& [method, target] : routes) {
    for (std::string token : {std::string(), std::string(48, 'a')}) {
      SCOPED_TRACE(std::string(method) + " " + target + (token.empty() ? " without" : " wrong"));
      // The body would do for creating a change as well as a comment, so a request that got past
      // the guard would leave a row for the counts below to catch. The wrong token has the length
      // and alphabet of an issued one.
      RawResponse r = call(method, target, R"({"Repo":"web","Body":"x"})", token);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "unauthorized\n");
    }
  }
  EXPECT_EQ(count("SELECT 1 FROM change"), 1) << "nothing below the guard ran";
  EXPECT_EQ(count("SELECT 1 FROM comment"), 0);
}

TEST_F(ApiDb, RoutingRefusals) {
  // WEB-1 is needed by the method cases. A change is looked up before its method is checked, so
  // DELETE on WEB-1 reaches 405 while PUT on the absent web-7 stops at 404.
  create();
  // Several cases come in pairs that break one rule each: 39 valid hex digits fail on length, 40
  // letters g on alphabet. A change id is put in upper case before it is repeated, so web-7 is
  // answered as WEB-7, but a comment id is repeated as sent, so 099 keeps its zero.
  refusals({
      {"unknown path", "GET", "/api/nothing", "", 404, "404 page not found"},
      {"changes slash", "GET", "/api/changes/", "", 404, "404 page not found"},
      {"unknown sub", "GET", "/api/changes/WEB-1/nope", "", 404, "404 page not found"},
      {"repos method", "PUT", "/api/repos", "", 405, "method not allowed"},
      {"changes method", "DELETE", "/api/changes", "", 405, "method not allowed"},
      {"deploys method", "PATCH", "/api/deploys", "", 405, "method not allowed"},
      {"change method", "DELETE", "/api/changes/WEB-1", "", 405, "method not allowed"},
      {"merge by GET", "GET", "/api/changes/WEB-1/merge", "", 405, "method not allowed"},
      {"comments by GET", "GET", "/api/changes/WEB-1/comments", "", 405, "method not allowed"},
      {"lookup before method", "PUT", "/api/changes/web-7", "", 404, "no change WEB-7"},
      {"unknown change in lower case", "GET", "/api/changes/web-7", "", 404, "no change WEB-7"},
      {"not a change id", "GET", "/api/changes/web", "", 400,
       "bad change id: want <slug>-<counter>"},
      {"bad counter", "GET", "/api/changes/WEB-U", "", 400, "bad base32: bad char U"},
      {"short sha", "GET", "/api/changes/WEB-1?sha=" + std::string(39, 'a'), "", 400, "bad sha"},
      {"sha not hex", "GET", "/api/changes/WEB-1?sha=" + std::string(40, 'g'), "", 400, "bad sha"},
      {"limit zero", "GET", "/api/changes?limit=0", "", 400, "bad limit"},
      {"limit negative", "GET", "/api/changes?limit=-3", "", 400, "bad limit"},
      {"limit text", "GET", "/api/changes?limit=x", "", 400, "bad limit"},
      {"list bad repo", "GET", "/api/changes?repo=a/b", "", 400, "bad repo"},
      {"repos bad repo", "GET", "/api/repos?repo=..", "", 400, "bad repo"},
      {"checks without output", "GET", "/api/checks/1", "", 404, "404 page not found"},
      {"checks other tail", "GET", "/api/checks/1/log", "", 404, "404 page not found"},
      {"run id zero", "GET", "/api/checks/0/output", "", 400, "bad run id"},
      {"run id text", "GET", "/api/checks/x/output", "", 400, "bad run id"},
      {"run method", "POST", "/api/checks/1/output", "", 405, "method not allowed"},
      {"unknown run", "GET", "/api/checks/99/output", "", 404, "no run 99"},
      {"comment method", "PUT", "/api/comments/1", "", 405, "method not allowed"},
      {"comment id zero", "GET", "/api/comments/0", "", 400, "bad comment id"},
      {"comment id text", "GET", "/api/comments/one", "", 400, "bad comment id"},
      {"unknown comment", "GET", "/api/comments/099", "", 404, "no comment 099"},
  });
}

TEST_F(ApiDb, BodyRefusals) {
  create();
  // The cases with an empty text fail in decoding, the others on the decoded values. Keys match in
  // any case: the lower-case repo key is read, which is why that case gets as far as 404. Titles
  // and comment bodies count as blank when they hold nothing but white space.
  refusals({
      {"not json", "POST", "/api/changes", "{", 400, ""},
      {"not an object", "POST", "/api/changes", "[1]", 400, ""},
      {"repo not text", "POST", "/api/changes", R"({"Repo":5})", 400, ""},
      {"no repo", "POST", "/api/changes", "{}", 400, "bad repo"},
      {"repo with a space", "POST", "/api/changes", R"({"Repo":"a b"})", 400, "bad repo"},
      {"unknown repo", "POST", "/api/changes", R"({"repo":"nope"})", 404, "unknown repo nope"},
      {"patch not json", "PATCH", "/api/changes/WEB-1", "nope", 400, ""},
      {"status merged", "PATCH", "/api/changes/WEB-1", R"({"Status":"merged"})", 400,
       "status may only be set to closed"},
      {"blank title", "PATCH", "/api/changes/WEB-1", R"({"Title":"  "})", 400,
       "title may not be empty"},
      {"comment not json", "POST", "/api/changes/WEB-1/comments", "x", 400, ""},
      {"blank comment", "POST", "/api/changes/WEB-1/comments", R"({"Body":" \n"})", 400,
       "comment body is required"},
      {"comment bad sha", "POST", "/api/changes/WEB-1/comments", R"({"Body":"hi","SHA":"abc"})",
       400, "bad sha"},
      {"repo refused", "POST", "/api/repos", R"({"Owner":"acme","Name":"x","Slug":""})", 400,
       "owner, name, and slug are required"},
      {"repo slug upper", "POST", "/api/repos", R"({"Owner":"acme","Name":"x","Slug":"Web"})", 400,
       "slug must be lowercase"},
      {"repo backup", "POST", "/api/repos",
       R"({"Owner":"acme","Name":"x","Slug":"x","Backup":"tape"})", 400,
       "backup must be r2 or github"},
  });
  // The counts show that no refused request wrote anything: there is still one change and one
  // repository, and the change has its first title and status.
  EXPECT_EQ(count("SELECT 1 FROM change"), 1);
  EXPECT_EQ(count("SELECT 1 FROM repo"), 1);
  EXPECT_EQ(count("SELECT 1 FROM change WHERE title = '' AND status = 'in progress'"), 1);
}

TEST_F(ApiDb, CreateShowListAndEdit) {
  core::Change c = create();
  EXPECT_EQ(c.ID, "WEB-1");
  EXPECT_EQ(c.Branch, "WEB-1");
  EXPECT_EQ(c.Status, "in progress");
  EXPECT_EQ(c.Author, "Ann");
  EXPECT_EQ(tip("web", "WEB-1"), tip("web", "main")) << "the branch starts at the base's tip";

  // The id is asked for in lower case and still finds WEB-1.
  RawResponse shown = call("GET", "/api/changes/web-1");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(shown.body.ends_with("}\n"));
  EXPECT_NE(shown.body.find(R"("Checks":[])"), std::string::npos) << "present even when empty";
  EXPECT_EQ(shown.body.find("HeadState"), std::string::npos) << "no head, no verdict";

  // Angle brackets are written as unicode escapes in the JSON, so the raw body is searched for the
  // escaped form. Decoding gives the plain characters back, as the title check after the next edit
  // shows.
  RawResponse edited =
      call("PATCH", "/api/changes/WEB-1", R"({"title":"Add <things>","Body":"why"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_NE(edited.body.find(R"("Title":"Add \u003cthings\u003e")"), std::string::npos);
  // An empty string is a value and clears the body, while the title, whose key is not sent, is
  // kept. An edit therefore has to tell an absent key from an empty one.
  auto cleared =
      core::decodeJson<core::Change>(call("PATCH", "/api/changes/WEB-1", R"({"Body":""})").body);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Title, "Add <things>") << "an absent key leaves the field";
  EXPECT_EQ(cleared->Body, "");

  create();
  create(bobToken_);
  auto list = decodeList<core::Change>(call("GET", "/api/changes").body);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& x : *list) ids.push_back(x.ID + " " + x.Author);
  EXPECT_EQ(ids, (std::vector<std::string>{"WEB-3 bob@example.com", "WEB-2 Ann", "WEB-1 Ann"}));
  // A limit of 9999 is accepted, unlike zero or a negative one, which are refused. The list is
  // empty because none of the three changes is closed.
  list =
      decodeList<core::Change>(call("GET", "/api/changes?repo=web&status=closed&limit=9999").body);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(ApiDb, ClosingAnEmptyChangeTakesItsBranchAndAPushedOneKeepsIt) {
  core::Change empty = create();
  core::Change pushed = create();
  // Only WEB-2 gets a commit. WEB-1 stays at the tip of its base, which is what makes it empty
  // when both are closed.
  push(pushed);
  for (const auto& c : {empty, pushed}) {
    RawResponse r = call("PATCH", "/api/changes/" + c.ID, R"({"Status":"closed"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("Status":"closed")"), std::string::npos);
  }
  // The quiet verify fails when the ref does not exist, so false here means that closing deleted
  // the branch of WEB-1.
  EXPECT_FALSE(gitOk(repoDir("web"), {"rev-parse", "-q", "--verify", "refs/heads/WEB-1"}));
  EXPECT_TRUE(gitOk(repoDir("web"), {"rev-parse", "-q", "--verify", "refs/heads/WEB-2"}));
  refusals({{"closed twice", "PATCH", "/api/changes/WEB-1", R"({"Status":"closed"})", 409,
             "change is not open"}});
}

TEST_F(ApiDb, ClosingKeepsCommitsWhoseReportHasNotArrived) {
  core::Change c = create();
  // The branch moved (a push) but its report has not reached the change: the head is empty.
  std::string pushed = commit("web", c.Branch, "late\n", {{"late.txt", "x\n"}});
  RawResponse r = call("PATCH", "/api/changes/WEB-1", R"({"Status":"closed"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // Going by the recorded head alone, this change would look as empty as WEB-1 in the test before
  // and would lose its branch with the late commit on it. Closing therefore has to take the
  // branch's real tip into account.
  EXPECT_EQ(tip("web", "WEB-1"), pushed);
}

TEST_F(ApiDb, AMergedChangeIsNeverClosed) {
  create();
  must("UPDATE change SET status = 'merged' WHERE num = 1");
  // The request carries a title along with the status, so the row check after it shows that a
  // refused edit is dropped whole and not applied in part.
  refusals({{"merged", "PATCH", "/api/changes/WEB-1", R"({"Status":"closed","Title":"x"})", 409,
             "change is not open"}});
  EXPECT_EQ(count("SELECT 1 FROM change WHERE status = 'merged' AND title = ''"), 1);
  // A close that raced the merge past that check leaves the change merged.
  auto raced = changes_->updateChange(ctx_, "web", 1, {.Title = "x", .Status = "closed"});
  // Losing the race is not an error: the update succeeds and returns the change as it stands, with
  // neither the status nor the title written. Callers have to read the returned status to learn
  // whether the close took effect.
  ASSERT_TRUE(raced) << raced.error().message();
  EXPECT_EQ((*raced)->Status, "merged");
  EXPECT_EQ((*raced)->Title, "");
}

TEST_F(ApiDb, CommentsPassTheReviewGate) {
  core::Change c = create();
  std::string head = push(c);
  std::string old = std::string(40, 'a');
  // Somebody other than the author has to name the head they read. A stale commit and a missing
  // one are refused alike, and the answer gives the current head so that the caller can read that
  // one and try again.
  refusals({{"bob read another head", "POST", "/api/changes/WEB-1/comments",
             R"({"Body":"lgtm","SHA":")" + old + R"("})", 409, "head is " + head},
            {"bob read nothing", "POST", "/api/changes/WEB-1/comments", R"({"Body":"lgtm"})", 409,
             "head is " + head}},
           bobToken_);
  // Both values are sent with spaces around them. They are trimmed before use: the padded commit
  // still matches the head, and body and commit are stored without the spaces.
  RawResponse r = call("POST", "/api/changes/WEB-1/comments",
                       R"({"Body":"  lgtm  ","SHA":" )" + head + R"( "})", bobToken_);
  ASSERT_EQ(r.status, 201) << r.body;
  auto bobs = core::decodeJson<core::Comment>(r.body);
  ASSERT_TRUE(bobs);
  EXPECT_EQ(bobs->Author, "bob@example.com");
  EXPECT_EQ(bobs->Body, "lgtm");
  EXPECT_EQ(bobs->ReviewedSHA, head);

  // Ann wrote the change, so her comment passes without naming a commit, where the same request
  // from Bob got 409.
  r = call("POST", "/api/changes/WEB-1/comments", R"({"Body":"thanks"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto anns = core::decodeJson<core::Comment>(r.body);
  ASSERT_TRUE(anns);
  EXPECT_EQ(anns->Author, "Ann");
  EXPECT_EQ(anns->ReviewedSHA, "") << "the author's own comment reviews nothing";

  auto shown = core::decodeJson<core::Change>(call("GET", "/api/changes/WEB-1").body);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->Comments.size(), 2u);
  EXPECT_EQ(shown->Comments[0].Body, "lgtm");
  EXPECT_EQ(shown->Comments[1].Body, "thanks");
}

TEST_F(ApiDb, OnlyItsAuthorEditsOrDeletesAComment) {
  create();
  RawResponse r = call("POST", "/api/changes/WEB-1/comments", R"({"Body":"first"})");
  ASSERT_EQ(r.status, 201);
  std::string id = std::to_string(core::decodeJson<core::Comment>(r.body)->ID);
  const std::string path = "/api/comments/" + id;

  // Reading is open to everyone with a token; ownership matters only for changes to the comment.
  // The time of edit is left out of the JSON until there has been an edit.
  RawResponse got = call("GET", path, "", bobToken_);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.find("Relation"), std::string::npos);
  EXPECT_EQ(got.body.find("EditedAt"), std::string::npos);

  refusals(
      {{"bob edits", "PATCH", path, R"({"Body":"mine"})", 403, "comment " + id + " is not yours"},
       {"bob deletes", "DELETE", path, "", 403, "comment " + id + " is not yours"}},
      bobToken_);
  refusals({{"blank edit", "PATCH", path, R"({"Body":" "})", 400, "comment body is required"}});

  r = call("PATCH", path, R"({"Body":" second "})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto edited = core::decodeJson<core::Comment>(r.body);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Body, "second");
  EXPECT_EQ(edited->Author, "Ann");
  EXPECT_TRUE(edited->EditedAt);

  // Once the change is merged its comments are frozen even for their author, and the answer is 409
  // where a stranger gets 403. The status is put back afterwards because the delete that follows
  // would otherwise be refused in the same way.
  must("UPDATE change SET status = 'merged' WHERE num = 1");
  refusals({{"after the merge", "DELETE", path, "", 409, "WEB-1 is merged"},
            {"edit after the merge", "PATCH", path, R"({"Body":"x"})", 409, "WEB-1 is merged"}});
  must("UPDATE change SET status = 'in progress' WHERE num = 1");

  r = call("DELETE", path);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  refusals({{"deleted", "GET", path, "", 404, "no comment " + id}});

  // A comment nobody here wrote is nobody's.
  must("INSERT INTO comment (repo, num, author_id, body) VALUES ('web', 1, NULL, 'old')");
  // The highest id is that of the row just inserted. Its author is NULL, which must match no
  // caller, so even Ann, who wrote the change, gets 403.
  std::string orphan = std::to_string(must("SELECT max(id) FROM comment")[0].int64(0));
  refusals({{"orphan", "DELETE", "/api/comments/" + orphan, "", 403,
             "comment " + orphan + " is not yours"}});
}

// Puts checks into a chosen state without running anything: queueing and finishing go through the
// named queries. A test queues a head's checks first and then finishes them one by one, and
// whatever it leaves unfinished stays pending.
class ApiChecksDb : public ApiDb {
 protected:
  // Queues checks on the head as a push does, expecting them all.
  void queueChecks(const std::string& head, const std::vector<std::string>& names) {
    // Names are read back from the returned rows together with their ids, so the two arrays given
    // to insert_jobs stay paired by position whatever order the rows come in.
    db::Rows runs = run("insert_runs", {"web", head, "/", db::Param::textArray(names)});
    std::vector<std::string> got;
    std::vector<int64_t> ids;
    for (const auto& r : runs) {
      got.push_back(r.text(0));
      ids.push_back(r.int64(1));
      runIDs_[r.text(0)] = r.int64(1);
    }
    run("insert_jobs", {"web", head, "/", db::Param::textArray(got), db::Param::int64Array(ids)});
    // The expected number is that of the names asked for. With two expected and one finished, the
    // head is still pending.
    run("upsert_check_expectation", {"web", head, static_cast<int64_t>(names.size())});
  }
  void finish(const std::string& head, const std::string& name, const std::string& state,
              const std::string& output) {
    // One returned row is the sign that the job was finished. Any other number fails here under
    // the check's name, before a later expectation goes wrong for a less obvious reason.
    db::Rows r = run("finalize_job",
                     {"web", head, "/", name, state, "", int64_t{5}, db::Param::bytes(output)});
    EXPECT_EQ(r.size(), 1u) << name;
  }
  // Run ids by check name, filled by queueChecks. Looking up a name that was never queued inserts
  // 0, which the API refuses as a bad run id.
  std::map<std::string, int64_t> runIDs_;
};

TEST_F(ApiChecksDb, CheckOutputByRun) {
  core::Change c = create();
  std::string head = push(c);
  // The three checks cover the three answers: lint stays unfinished and gives 409, test has output
  // and gives 200, and vet finishes without output and gives 204 with no body.
  queueChecks(head, {"lint", "test", "vet"});
  finish(head, "test", "failure", "FAIL: one\n");
  finish(head, "vet", "success", "");
  std::string lint = std::to_string(runIDs_["lint"]), test = std::to_string(runIDs_["test"]),
              vet = std::to_string(runIDs_["vet"]);
  refusals({{"running", "GET", "/api/checks/" + lint + "/output", "", 409,
             "run " + lint + " is still running; watch it at http://kelvane.test/checks/" + lint}});
  RawResponse r = call("GET", "/api/checks/" + test + "/output");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "FAIL: one\n");
  r = call("GET", "/api/checks/" + vet + "/output");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  auto shown = core::decodeJson<core::Change>(call("GET", "/api/changes/WEB-1").body);
  ASSERT_TRUE(shown && shown->Checks);
  std::vector<std::string> checks;
  for (const auto& k : *shown->Checks) checks.push_back(k.Name + " " + k.State);
  EXPECT_EQ(checks, (std::vector<std::string>{"lint pending", "test failure", "vet success"}));
  // One failure decides the head at once: it is failed although lint is still pending.
  EXPECT_EQ(shown->HeadState, "failed");
}

TEST_F(ApiChecksDb, WaitAnswersOnceTheHeadSettles) {
  core::Change c = create();
  std::string head = push(c);
  queueChecks(head, {"lint", "test"});
  // The call blocks until it is answered, so it needs a thread of its own. The lambda captures by
  // reference, and the future from std::async joins that thread when destroyed, so head, declared
  // earlier, outlives the request.
  auto waiting = std::async(std::launch::async,
                            [&] { return call("GET", "/api/changes/WEB-1?wait=1&sha=" + head); });
  finish(head, "lint", "success", "");
  // Each wake makes the waiter look again; it answers only once every check is done.
  for (int i = 0; i < 3; i++) {
    wakes_.wakeStateSubscribers();
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "answered while pending";
  }
  // The result has to be stored before the wake, since the waiter looks at the state when woken.
  // In the opposite order it could find the check still pending and go back to waiting.
  finish(head, "test", "success", "");
  wakes_.wakeStateSubscribers();
  RawResponse r = waiting.get();
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = core::decodeJson<core::Change>(r.body);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->HeadState, "green");
}

TEST_F(ApiChecksDb, WaitForAnotherCommitHoldsUntilItIsTheHead) {
  core::Change c = create();
  std::string head = push(c);
  queueChecks(head, {"lint"});
  // A failed check settles the head as much as a successful one does, so a wait for this head
  // would end here. The request asks for a different commit and must go on holding.
  finish(head, "lint", "failure", "");
  std::string next = std::string(40, 'b');
  auto waiting = std::async(std::launch::async,
                            [&] { return call("GET", "/api/changes/WEB-1?wait=1&sha=" + next); });
  wakes_.wakeStateSubscribers();
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout)
      << "the settled head is not the awaited commit";
  // Closing ends the wait although the awaited commit never became the head; otherwise the caller
  // would be held for a commit that may never come.
  must("UPDATE change SET status = 'closed' WHERE num = 1");
  wakes_.wakeStateSubscribers();
  RawResponse r = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("Status":"closed")"), std::string::npos) << "a closed change settles";
}

TEST_F(ApiChecksDb, WaitEndsUnsettledWhenItsTimeIsUp) {
  // Serves the API with a wait of 100 ms, so the pending check outlasts it and the test stays
  // short. This has to come before the request that waits.
  serve(100ms);
  core::Change c = create();
  std::string head = push(c);
  queueChecks(head, {"lint"});
  RawResponse r = call("GET", "/api/changes/WEB-1?wait=1");
  ASSERT_EQ(r.status, 200);
  // Running out of time is no error: the answer is 200 with the change as it is, and the caller
  // sees from the pending state that nothing was settled.
  EXPECT_EQ(core::decodeJson<core::Change>(r.body)->HeadState, "pending");
  EXPECT_EQ(wakes_.size(), 0u) << "the waiter unsubscribed";
}

TEST_F(ApiChecksDb, WaitOnAMergedChangeAnswersAtOnce) {
  // Nothing is pushed, so there is no head or check that could settle. The merged status alone has
  // to end the wait.
  create();
  must("UPDATE change SET status = 'merged' WHERE num = 1");
  RawResponse r = call("GET", "/api/changes/WEB-1?wait=1");  // the wait would be a minute
  EXPECT_EQ(r.status, 200);
}

// The merge's refusals answer 409 in its own words, every other error of it 500; a merge
// answers the merged change, made for the caller and recorded with where the request came from.
TEST_F(ApiDb, MergeAnswers) {
  // A change of ann's, titled unless title is empty, with a commit on file unless it is empty,
  // green when asked.
  auto change = [&](const std::string& title, const std::string& file, bool green) {
    // The returned change carries the pushed head, which the expected text for WEB-1 needs.
    // Expecting zero checks makes a head green at once, while a head with no expectation recorded
    // counts as not read yet.
    core::Change c = create();
    if (!file.empty()) {
      c.Head = push(c, file);
      if (green) run("upsert_check_expectation", {"web", c.Head, int64_t{0}});
    }
    if (!title.empty()) must("UPDATE change SET title = $2 WHERE num = $1", {c.Num, title});
    return c;
  };
  // The numbers follow from the order of these calls, and the cases below name them literally.
  // Adding a change in between shifts every later id.
  core::Change red = change("Not checked", "b.txt", false);  // WEB-1
  change("Clashes", "c.txt", true);                          // WEB-2
  // This has to come after WEB-2 has branched: both sides then add c.txt with different contents
  // and conflict. The other changes touch different files, so the new commit on main does not
  // stand in their way.
  commit("web", "main", "main's own\n", {{"c.txt", "main\n"}});
  change("Nothing yet", "", false);  // WEB-3, at the base branch's tip
  change("Add it", "d.txt", true);   // WEB-4, against the convention set below
  change("", "e.txt", true);         // WEB-5
  change("Fine", "f.txt", true);     // WEB-6
  // 409 is kept for refusals that the merge itself words as such. A missing title comes back as an
  // ordinary error and gives 500, though its text also tells the caller what to do.
  refusals({
      {"no change", "POST", "/api/changes/WEB-9/merge", "", 404, "no change WEB-9"},
      {"nothing to merge", "POST", "/api/changes/WEB-3/merge", "", 409, "WEB-3 has no commits"},
      {"not green", "POST", "/api/changes/WEB-1/merge", "", 409,
       "checks are not green: WEB-1 has not had the Checkfiles for " + red.Head.substr(0, 8) +
           " read yet; wait for its checks to appear"},
      {"conflicts", "POST", "/api/changes/WEB-2/merge", "", 409,
       "change conflicts with the base branch; rebase and push"},
      {"no title: not a refusal", "POST", "/api/changes/WEB-5/merge", "", 500,
       "WEB-5 has no title; kelvane edit WEB-5"},
  });
  // The pattern wants a subject starting with "feat: ", which "Add it" does not. It is set only
  // for this case and cleared afterwards, because "Fine", the title of WEB-6, would fail it as
  // well.
  run("upsert_commit_policy", {"^feat: ", ""});
  refusals({{"against the convention", "POST", "/api/changes/WEB-4/merge", "", 409,
             "WEB-4 subject does not match the team commit convention\n  subject: Add it\n  "
             "pattern: ^feat: \n\nfix it with `kelvane edit WEB-4`\nsubject does not match the "
             "team commit convention"}});
  run("upsert_commit_policy", {"", ""});

  // Only the step that moves the base branch fails; at all others the hook returns success and the
  // merge runs on. The error reaches the caller as 500 with the words "updating main: " put before
  // it.
  merger_->setFailpoint([](std::string_view step) -> Status {
    if (step == merge::kStepMoveBase) return fail("the disk is full");
    return {};
  });
  refusals(
      {{"failed", "POST", "/api/changes/WEB-6/merge", "", 500, "updating main: the disk is full"}});
  merger_->setFailpoint(nullptr);

  // WEB-6 is the change whose merge has just failed, so this also shows that a failure leaves it
  // open and able to merge. The merge takes nothing from the body, so text that is not JSON does
  // no harm.
  RawResponse r = call("POST", "/api/changes/WEB-6/merge", "not json; ignored");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("Status":"merged")"), std::string::npos) << r.body;
  // A single row means that neither the refusals nor the failed attempt were recorded as merges.
  // The location is the caller's address without its port.
  auto audit = must("SELECT actor, target, location FROM audit_event WHERE action = 'merge'");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].text(0), "ann@example.com");
  EXPECT_EQ(audit[0].text(1), "WEB-6");
  EXPECT_EQ(audit[0].text(2), "127.0.0.1");
  refusals({{"merged: not a refusal", "POST", "/api/changes/WEB-6/merge", "", 500,
             "WEB-6 is merged, not open"}});
}

TEST_F(ApiDb, ConflictsAreShownAndTheirFailureOnlyLogged) {
  core::Change a = create();
  push(a, "a.txt");
  commit("web", "main", "main's own\n", {{"a.txt", "main\n"}});
  create();
  // A head the repository does not have: git cannot answer.
  must("UPDATE change SET head = $1 WHERE num = 2", {std::string(40, 'e')});
  // WEB-1 and main both added a.txt after the branch was made, so that path is the one conflict
  // listed and no more are counted beyond it.
  RawResponse r = call("GET", "/api/changes/WEB-1");
  EXPECT_NE(r.body.find(R"("Conflicts":{"Base":"main","Paths":["a.txt"],"More":0})"),
            std::string::npos)
      << r.body;
  // The capture has to exist before the request whose log it reads. Starting it after the first
  // call keeps that one's output out.
  CapturedLog log;
  r = call("GET", "/api/changes/WEB-2");
  EXPECT_EQ(r.status, 200);
  // When git fails, only the conflicts are missing from the answer: the change is still shown with
  // 200 and the reason goes to the log.
  EXPECT_EQ(r.body.find("Conflicts"), std::string::npos);
  EXPECT_NE(log.text().find("changeConflicts: "), std::string::npos) << log.text();
}

TEST_F(ApiDb, ReposListedAndRegistered) {
  auto list = decodeList<core::Repo>(call("GET", "/api/repos").body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Slug, "web");
  EXPECT_EQ((*list)[0].State, "ready");

  // The repository to copy from has to be there before it is registered. The request names no
  // branch, and the answer's default is main, the one set up here.
  githubRepo("acme", "api", {"main"});
  RawResponse r = call("POST", "/api/repos", R"({"owner":"acme","Name":"api","Slug":"api"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto repo = core::decodeJson<core::Repo>(r.body);
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->Slug, "api");
  EXPECT_EQ(repo->DefaultBranch, "main");
  // Registering answers 201 while the copy may still be running in the background. Without this
  // wait the state read next might not be ready yet.
  hosting_->waitSeeders();
  list = decodeList<core::Repo>(call("GET", "/api/repos?repo=api").body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].State, "ready");
  EXPECT_EQ((*list)[0].SeedError, "");
  list = decodeList<core::Repo>(call("GET", "/api/repos?repo=none").body);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // The raw body is checked as well because an empty result has to be written as an empty JSON
  // array.
  EXPECT_EQ(call("GET", "/api/repos?repo=none").body, "[]\n");
}

TEST_F(ApiDb, TheFarmerServesTheApiBehindItsTokenGuard) {
  Config cfg = testConfig();
  cfg.dbURL = url();
  cfg.gitRoot = root_.string();
  cfg.credFile = (tmp_ / "credentials").string();
  cfg.baseURL = *parseURL("http://kelvane.test");
  auto p = db::Pool::open(url());
  ASSERT_TRUE(p) << p.error().message();
  // This is a whole farmer with its own pool, on the same database and repository root as the
  // fixture, so the fixture's tokens and the web repository work here too.
  ServedFarmer served(cfg, std::move(*p));
  // Repositories are loaded before the first request, because the create below names web, which
  // was not registered through this farmer.
  auto s = served.farmer().hosting().reloadRepos(ctx_);
  ASSERT_TRUE(s) << s.error().message();
  auto send = [&](std::string_view method, std::string_view target, std::string_view body,
                  const std::string& token) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    auto r = http::testing::roundTrip(served.port(), method, target, h, body);
    EXPECT_TRUE(r);
    return r ? *r : RawResponse{};
  };
  // The same body is sent twice, first without a token. The accepted one still becomes WEB-1, so
  // the refused one created no change before it.
  EXPECT_EQ(send("POST", "/api/changes", R"({"Repo":"web"})", "").status, 401);
  RawResponse r = send("POST", "/api/changes", R"({"Repo":"web"})", annToken_);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_NE(r.body.find(R"("ID":"WEB-1")"), std::string::npos);
  r = send("GET", "/api/checks/5/output", "", bobToken_);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no run 5\n");
}

}  // namespace
}  // namespace kelvane::farmer::testing
