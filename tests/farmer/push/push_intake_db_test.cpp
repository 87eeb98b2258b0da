// The push report over real HTTP, against PostgreSQL and real bare repositories: its refusals,
// head moves with their answer lines, titles from a first single-commit push, checks queued,
// reports handled out of order, and base-branch adoption for a repo created by a push.
#include <gtest/gtest.h>

#include "http/testing.h"
#include "changes_fixture.h"
#include "farmer/jobs/expectation.h"
#include "farmer/push/push_intake.h"
#include "http/router.h"
#include "http/server.h"

namespace kelvane::farmer::testing {
namespace {

using http::testing::RawResponse;
using http::testing::roundTrip;

// The refusals try this with its last letter in upper case, so the comparison has to be exact.
constexpr std::string_view kToken = "push-secret";
// In a ref update this stands for the missing side: as the old sha it means a new branch or tag,
// as the new sha a deletion.
const std::string kZero(push::kZeroSHA);

// Runs the real intake behind a real HTTP server, with the registry, stores and bare repositories
// of the base fixture. A test commits straight into a bare repository and then sends the report
// itself, so it decides what is reported, when and in what order.
class PushIntakeDb : public HostedRepoTest {
 protected:
  void SetUp() override {
    HostedRepoTest::SetUp();
    addRepo("web");
    changes_ = std::make_unique<changes::ChangeStore>(pool(), *git_);
    jobs_ = std::make_unique<jobs::JobQueue>(pool(), *git_);
    // The intake is given the stores and the queue built just above, so they must exist first.
    intake_ = std::make_unique<push::PushIntake>(
        push::PushIntake::Deps{.db = pool(),
                               .registry = registry_,
                               .bare = *bare_,
                               .git = *git_,
                               .changes = *changes_,
                               .jobs = *jobs_,
                               .selfURL = [](std::string_view path) {
                                 // A fixed host keeps the addresses in the answers predictable,
                                 // whatever port the server gets.
                                 return "http://farmer.example/" + std::string(path);
                               }});
    serve(std::string(kToken));
  }
  void TearDown() override {
    // The server goes first, so that no request can reach the intake while the job queue it uses
    // is being taken down.
    server_.reset();
    jobs_.reset();
  }
  // Puts the token check in front of the handler and replaces any server already running, which
  // lets a test start again with another token.
  void serve(std::string token) {
    server_ = std::make_unique<http::Server>(push::requirePushToken(
        std::move(token),
        [this](http::Request& q, http::Response& r) { intake_->gitPushHandler(q, r); }));
    // Port 0 lets the system choose a free port; report asks the server which one it got.
    auto s = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error().message();
    server_->start();
  }

  // Sends one report and returns the answer. An empty token or slug leaves its header out
  // altogether, which is how the missing-header cases are made.
  RawResponse report(const std::string& slug, const std::string& body,
                     std::string_view token = kToken, const std::string& method = "POST") {
    std::vector<std::pair<std::string, std::string>> h = {{"Kelvane-Pusher", "ann@example.com"}};
    if (!token.empty()) h.emplace_back("Push-Token", std::string(token));
    if (!slug.empty()) h.emplace_back("Kelvane-Repo", slug);
    h.emplace_back("Content-Length", std::to_string(body.size()));
    auto r = roundTrip(server_->port(), method, "/git-push", h, body);
    EXPECT_TRUE(r) << "no answer";
    // The queue's readers are waited for before returning, so a test can count jobs straight after
    // a report.
    jobs_->waitReaders();
    return r ? *r : RawResponse{};
  }
  // The report git's hook would send after moving branch from old to now.
  static std::string line(const std::string& old, const std::string& now,
                          const std::string& branch) {
    // One line of what git gives a post-receive hook: old sha, new sha and full ref name,
    // separated by spaces. Lines can be joined to report several updates at once.
    return old + " " + now + " refs/heads/" + branch + "\n";
  }
  std::string create() {
    auto c = changes_->createChange(ctx_, "web", std::nullopt);
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->ID : "";
  }
  core::Change change(int64_t num) {
    auto c = changes_->findChange(ctx_, "web", num);
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : core::Change{};
  }
  int64_t jobsOf(const std::string& sha) {
    return count("SELECT 1 FROM job WHERE sha = $1", {sha});
  }

  std::unique_ptr<changes::ChangeStore> changes_;
  std::unique_ptr<jobs::JobQueue> jobs_;
  std::unique_ptr<push::PushIntake> intake_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(PushIntakeDb, Refusals) {
  const std::string good = line(kZero, std::string(40, 'a'), "topic");
  // Each case departs from a good report in one respect, so the status and text can be put down to
  // that alone. The unknown repo gets through the token, method, header and body checks and fails
  // at the lookup.
  struct {
    std::string what, slug, body;
    std::string_view token;
    std::string method;
    int status;
    std::string text;
  } cases[] = {
      {"no token", "web", good, "", "POST", 401, "unauthorized"},
      {"wrong token", "web", good, "push-secreT", "POST", 401, "unauthorized"},
      {"method", "web", good, kToken, "GET", 405, "method not allowed"},
      {"no repo header", "", good, kToken, "POST", 400, "bad repo"},
      {"repo header with a slash", "a/b", good, kToken, "POST", 400, "bad repo"},
      {"repo header with dots", "..", good, kToken, "POST", 400, "bad repo"},
      {"oversize body", "web", std::string(push::kPushBodyLimit + 1, '\n'), kToken, "POST", 413,
       "request body too large"},
      {"two words", "web", "a b\n", kToken, "POST", 400, "bad ref update \"a b\""},
      {"bad sha", "web", "a b c\n", kToken, "POST", 400, "bad sha in ref update \"a b c\""},
      {"bad ref", "web", std::string(40, 'a') + " " + std::string(40, 'b') + " HEAD\n", kToken,
       "POST", 400, "bad ref \"HEAD\""},
      {"unknown repo", "nope", good, kToken, "POST", 404, "unknown repo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case keeps a line logged by an earlier one from satisfying the check
    // below.
    CapturedLog log;
    RawResponse r = report(c.slug, c.body, c.token, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
    if (c.status == 404) {
      EXPECT_NE(log.text().find("at=gitPush outcome=unknown_repo repo=nope"), std::string::npos)
          << log.text();
    }
  }
  // A body of exactly the limit is read.
  EXPECT_EQ(report("web", std::string(push::kPushBodyLimit, '\n')).status, 204);
}

TEST_F(PushIntakeDb, WithoutAConfiguredTokenNothingPasses) {
  serve("");
  // An absent header must not count as equal to the empty configured token, or a server without a
  // token would let everybody in.
  EXPECT_EQ(report("web", "", "").status, 401);
  EXPECT_EQ(report("web", "", "anything").status, 401);
}

TEST_F(PushIntakeDb, AFirstSingleCommitPushTitlesAndQueues) {
  // The Checkfile has to be on main before the change is created, so that the change's branch
  // starts with it and its head has a check to queue.
  commit("web", "main", "checks\n", {{"Checkfile", "lint: make lint\n"}});
  ASSERT_EQ(create(), "WEB-1");
  std::string base = tip("web", "WEB-1");
  // The subject becomes the title and the paragraph becomes the body. The trailers at the end,
  // Change-Id and Co-Authored-By, are left out of it.
  std::string head = commit("web", "WEB-1",
                            "Make the thing faster\n\nIt was slow.\n\nChange-Id: I42\n"
                            "Co-Authored-By: Bo <bo@example.com>\n",
                            {{"src/a.txt", "a\n"}});
  RawResponse r = report("web", line(base, head, "WEB-1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "kelvane: http://farmer.example/change/WEB-1\n");
  core::Change c = change(1);
  EXPECT_EQ(c.Head, head);
  EXPECT_EQ(c.Title, "Make the thing faster");
  EXPECT_EQ(c.Body, "It was slow.");
  EXPECT_EQ(jobsOf(head), 1);
  auto e = jobs::checkExpectation(ctx_, pool(), "web", head);
  ASSERT_TRUE(e);
  // One check is expected, the inherited lint, and the second field says that the expectation has
  // been recorded.
  EXPECT_EQ(*e, (jobs::Expectation{1, true}));

  // A later push moves the head, withdraws the old head's jobs and keeps the title.
  std::string next = commit("web", "WEB-1", "Another subject\n", {{"src/a.txt", "b\n"}});
  // This push also brings a single commit, but the change already has a title, so its subject is
  // not used.
  r = report("web", line(head, next, "WEB-1"));
  EXPECT_EQ(r.body, "kelvane: http://farmer.example/change/WEB-1\n");
  EXPECT_EQ(change(1).Title, "Make the thing faster");
  EXPECT_EQ(change(1).Head, next);
  EXPECT_EQ(jobsOf(head), 0);
  EXPECT_EQ(jobsOf(next), 1);
}

// The pusher reads what is wrong with the head's Checkfiles before the hook ends, after the
// change's address; the readable ones are queued all the same, the broken one stands as an
// error check.
TEST_F(PushIntakeDb, TheAnswerNamesTheCheckfilesThatCannotBeRead) {
  commit("web", "main", "checks\n", {{"Checkfile", "lint: make lint\n"}});
  create();
  create();
  // Both changes start from the same tip of main, so one base serves for both updates.
  std::string base = tip("web", "WEB-1");
  std::string h1 = commit("web", "WEB-1", "odd\n",
                          {{"web/Checkfile", "lint: x\n\nunit-test: y\n"},
                           {"api/Checkfile", "build: make\n"},
                           {"db/Checkfile", "# nothing yet\n:x\n"}});
  std::string h2 = commit("web", "WEB-2", "fine\n", {{"web/a", "a\n"}});
  RawResponse r = report("web", line(base, h1, "WEB-1") + line(base, h2, "WEB-2"));
  EXPECT_EQ(r.status, 200);
  // Problems follow the address of their own change, ordered by path and not as the commit lists
  // them, each with its line number. WEB-2 has none and gets its address alone.
  EXPECT_EQ(r.body,
            "kelvane: http://farmer.example/change/WEB-1\n"
            "db/Checkfile:2: bad line: :x\n"
            "web/Checkfile:3: bad line: unit-test: y\n"
            "kelvane: http://farmer.example/change/WEB-2\n");
  EXPECT_EQ(jobsOf(h1), 2);  // lint and api/build
  // One error stands for each unreadable file, web and db. The good first line of web/Checkfile is
  // not queued, since a bad line spoils the whole file.
  EXPECT_EQ(count("SELECT 1 FROM result WHERE sha = $1 AND state = 'error'", {h1}), 2);
  auto e = jobs::checkExpectation(ctx_, pool(), "web", h1);
  ASSERT_TRUE(e);
  // The count takes in the errors: 2 queued and 2 broken make 4, so the broken files are not lost
  // from what the head has to answer for.
  EXPECT_EQ(*e, (jobs::Expectation{4, true}));
}

// A merged change's branch pushed again, or a closed one's: git keeps the push, the change
// does not move, and the pusher is told so.
TEST_F(PushIntakeDb, APushToTheBranchOfAChangeNoLongerOpen) {
  create();
  create();
  std::string base = tip("web", "WEB-1");
  std::string h1 = commit("web", "WEB-1", "one\n", {{"a", "1\n"}});
  ASSERT_EQ(report("web", line(base, h1, "WEB-1")).status, 200);
  // The states are set directly in the table; what is tested is how the intake treats them, not
  // how a change gets there.
  must("UPDATE change SET status = 'merged' WHERE num = 1");
  must("UPDATE change SET status = 'closed' WHERE num = 2");
  std::string after = commit("web", "WEB-1", "after\n", {{"a", "2\n"}});
  std::string h2 = commit("web", "WEB-2", "two\n", {{"b", "1\n"}});
  RawResponse r = report("web", line(h1, after, "WEB-1") + line(base, h2, "WEB-2"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "kelvane: WEB-1 is merged; this push changes nothing. Start a new change with "
            "kelvane checkout.\n"
            "kelvane: WEB-2 is closed; this push changes nothing. Start a new change with "
            "kelvane checkout.\n");
  EXPECT_EQ(change(1).Head, h1);
  // WEB-2 was closed before any push to it was reported, so its head was never set and has to stay
  // empty.
  EXPECT_EQ(change(2).Head, "");
  EXPECT_EQ(jobsOf(after), 0);
  EXPECT_FALSE(jobs::checkExpectation(ctx_, pool(), "web", after)->recorded);
}

TEST_F(PushIntakeDb, AFirstPushOfTwoCommitsKeepsTheTitleEmpty) {
  create();
  std::string base = tip("web", "WEB-1");
  commit("web", "WEB-1", "one\n", {{"a", "1\n"}});
  std::string head = commit("web", "WEB-1", "two\n", {{"a", "2\n"}});
  RawResponse r = report("web", line(base, head, "WEB-1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(change(1).Head, head);
  EXPECT_EQ(change(1).Title, "");
  auto e = jobs::checkExpectation(ctx_, pool(), "web", head);
  ASSERT_TRUE(e);
  // Zero checks with the record made is different from no record at all: the head was looked at
  // and has no Checkfile.
  EXPECT_EQ(*e, (jobs::Expectation{0, true}));
}

TEST_F(PushIntakeDb, OneLinePerChangeInTheOrderOfTheUpdates) {
  create();
  create();
  std::string base = tip("web", "WEB-1");
  std::string h1 = commit("web", "WEB-1", "one\n", {{"a", "1\n"}});
  std::string h2 = commit("web", "WEB-2", "two\n", {{"b", "2\n"}});
  std::string other = commit("web", "topic", "t\n", {{"c", "3\n"}}, "refs/heads/main");
  // WEB-2 comes twice, with a plain branch, WEB-1 and a tag in between. The answer keeps the place
  // of the first mention, drops the repeat and skips what belongs to no change.
  RawResponse r = report("web", line(base, h2, "WEB-2") + line(kZero, other, "topic") +
                                    line(base, h1, "WEB-1") + line(base, h2, "WEB-2") +
                                    std::string(40, 'c') + " " + h1 + " refs/tags/v1\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "kelvane: http://farmer.example/change/WEB-2\n"
            "kelvane: http://farmer.example/change/WEB-1\n");
}

TEST_F(PushIntakeDb, NothingToTell) {
  create();
  std::string base = tip("web", "WEB-1");
  std::string h = commit("web", "WEB-1", "one\n", {{"a", "1\n"}});
  ASSERT_EQ(report("web", line(base, h, "WEB-1")).status, 200);

  std::string other = commit("web", "topic", "t\n", {{"c", "3\n"}}, "refs/heads/main");
  std::string mainTip = tip("web", "main");
  // None of these may move the change, so its head is checked after each one. The deletion is the
  // telling case: it names the change's own branch, yet the head stays at h.
  struct {
    std::string what, body;
  } cases[] = {
      {"a branch no change follows", line(kZero, other, "topic")},
      {"deleting a change's branch", line(h, kZero, "WEB-1")},
      {"the base branch", line(base, mainTip, "main")},
      {"a tag", kZero + " " + h + " refs/tags/v1\n"},
      {"no updates", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawResponse r = report("web", c.body);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(change(1).Head, h);
  }
}

// Two pushes stored in order whose reports arrive the other way round.
TEST_F(PushIntakeDb, AReportForACommitNoLongerTheTipMovesNothing) {
  create();
  std::string base = tip("web", "WEB-1");
  std::string older = commit("web", "WEB-1", "Older\n", {{"a", "1\n"}});
  std::string newer = commit("web", "WEB-1", "Newer\n", {{"a", "2\n"}});
  // Both commits are already stored when this report arrives, and newer is the tip, so it is the
  // one that moves the head.
  RawResponse r = report("web", line(older, newer, "WEB-1"));
  EXPECT_EQ(r.status, 200);
  // Capturing begins after the first report, so the stale_head line must come from the late one.
  CapturedLog log;
  r = report("web", line(base, older, "WEB-1"));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(change(1).Head, newer);
  EXPECT_EQ(jobsOf(older), 0);
  EXPECT_EQ(change(1).Title, "");  // the late first push titled nothing
  EXPECT_NE(log.text().find("outcome=stale_head repo=web branch=WEB-1 sha=" + older),
            std::string::npos)
      << log.text();
}

TEST_F(PushIntakeDb, TheRepoCreatingPushIsAnnouncedOnce) {
  // Marks web as new, which is what the announcement depends on. The first report uses the mark up
  // even with an empty body, so the second has nothing to tell and answers 204.
  registry_.addNewRepo("web");
  RawResponse r = report("web", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "kelvane: registered web. Add a Checkfile to gate changes on it.\n");
  EXPECT_EQ(report("web", "").status, 204);
}

TEST_F(PushIntakeDb, ARepoCreatedByPushingAnotherBranchAdoptsIt) {
  // The repo starts without commits and with main as its default branch, and its origin says that
  // a push created it.
  addRepo("pushed", /*history=*/false, repos::kOriginPush);
  std::string master = commit("pushed", "master", "first\n", {{"a", "1\n"}});
  CapturedLog log;
  RawResponse r = report("pushed", line(kZero, master, "master"));
  EXPECT_EQ(r.status, 204);
  // The new default has to land in four places that must agree: the database row, the registry's
  // copy, the protected ref in the repository's config and its HEAD.
  EXPECT_EQ(must("SELECT default_branch FROM repo WHERE slug = 'pushed'")[0].text(0), "master");
  EXPECT_EQ(registry_.repoBySlug("pushed")->DefaultBranch, "master");
  EXPECT_EQ(git(repoDir("pushed"), {"config", "kelvane.protectedref"}), "refs/heads/master");
  EXPECT_EQ(git(repoDir("pushed"), {"symbolic-ref", "HEAD"}), "refs/heads/master");
  EXPECT_NE(log.text().find("at=adoptDefaultBranch repo=pushed branch=master"), std::string::npos)
      << log.text();

  // Once adopted, another branch changes nothing.
  std::string dev = commit("pushed", "dev", "dev\n", {{"b", "1\n"}}, "refs/heads/master");
  // This is again a single new branch in a pushed repo, but the repo is no longer empty, so master
  // stays.
  report("pushed", line(kZero, dev, "dev"));
  EXPECT_EQ(registry_.repoBySlug("pushed")->DefaultBranch, "master");
}

TEST_F(PushIntakeDb, AdoptionOnlyForOneNewBranchOfAnEmptyPushedRepo) {
  struct {
    std::string what;
    std::string_view origin;
    std::vector<std::string> branches;
  } cases[] = {
      {"main itself", repos::kOriginPush, {"main"}},
      {"two branches at once", repos::kOriginPush, {"one", "two"}},
      {"a registered repo", repos::kOriginForm, {"trunk"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case needs a repo of its own, because branches left by an earlier case would mean it
    // is no longer empty.
    std::string slug = "repo" + std::to_string(i++);
    addRepo(slug, /*history=*/false, c.origin);
    std::string body;
    // All the branches are committed before the one report is sent, so the two-branch case arrives
    // as a single push.
    for (const auto& b : c.branches)
      body += line(kZero, commit(slug, b, b + "\n", {{b, "x\n"}}), b);
    report(slug, body);
    EXPECT_EQ(registry_.repoBySlug(slug)->DefaultBranch, "main");
    EXPECT_EQ(must("SELECT default_branch FROM repo WHERE slug = $1", {slug})[0].text(0), "main");
  }
}

}  // namespace
}  // namespace kelvane::farmer::testing
