// Queuing a commit's checks against PostgreSQL and a real repository: which Checkfiles are
// read, the jobs and run numbers they give, the expectation recorded, and a reader that fails
// on any path still ends counted.
#include <gtest/gtest.h>

#include "changes_fixture.h"
#include "farmer/jobs/expectation.h"
#include "farmer/jobs/queue.h"

namespace kelvane::farmer::testing {
namespace {

class JobQueueDb : public HostedRepoTest {
 protected:
  void SetUp() override {
    HostedRepoTest::SetUp();
    addRepo("web");
    commit("web", "main", "checks\n",
           {{"Checkfile", "lint: make lint\n# off: x\ntest: make test\n"},
            {"services/Checkfile", "build: make\n"},
            {"services/api/Checkfile", "unit: go test\n"},
            {"docs/a.md", "docs\n"},
            {"services/api/main.go", "package main\n"}});
    queue_ = std::make_unique<jobs::JobQueue>(pool(), *git_);
  }
  void TearDown() override { queue_.reset(); }

  // Queues the commit as the head of an open change and waits for its reader.
  void populate(const std::string& sha) {
    must("INSERT INTO change (repo, num, branch, head) VALUES ('web', $1, $2, $3)",
         {++changes_, "b" + std::to_string(changes_), sha});
    auto s = queue_->populateJobsForSHA(ctx_, "web", sha);
    ASSERT_TRUE(s) << s.error().message();
    queue_->waitReaders();
    EXPECT_EQ(queue_->readersRunning(), 0);
  }
  // "dir name" of the commit's queued jobs.
  std::set<std::string> jobsOf(const std::string& sha) {
    std::set<std::string> out;
    for (const auto& r : must("SELECT dir, name FROM job WHERE sha = $1", {sha})) {
      out.insert(r.text(0) + " " + r.text(1));
    }
    return out;
  }
  jobs::Expectation expectation(const std::string& sha) {
    auto e = jobs::checkExpectation(ctx_, pool(), "web", sha);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : jobs::Expectation{};
  }

  std::unique_ptr<jobs::JobQueue> queue_;
  int64_t changes_ = 0;
};

TEST_F(JobQueueDb, OnlyTheCheckfilesOfTouchedDirectoriesAndTheirAncestors) {
  struct {
    std::string what;
    std::vector<FileEdit> files;
    std::set<std::string> want;
  } cases[] = {
      {"docs only", {{"docs/a.md", "more\n"}}, {"/ lint", "/ test"}},
      {"deep",
       {{"services/api/main.go", "x\n"}},
       {"/ lint", "/ test", "/services build", "/services/api unit"}},
      {"a directory without a Checkfile of its own",
       {{"services/web/app.css", "x\n"}},
       {"/ lint", "/ test", "/services build"}},
      {"a Checkfile itself",
       {{"services/Checkfile", "build: make\nvet: go vet\n"}},
       {"/ lint", "/ test", "/services build", "/services vet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sha = commit("web", "c" + std::to_string(changes_ + 1), c.what + "\n", c.files,
                             "refs/heads/main");
    populate(sha);
    EXPECT_EQ(jobsOf(sha), c.want);
    EXPECT_EQ(expectation(sha), (jobs::Expectation{static_cast<int64_t>(c.want.size()), true}));
  }
}

TEST_F(JobQueueDb, TheSameHeadTwiceKeepsItsJobsAndRuns) {
  std::string sha = commit("web", "x", "x\n", {{"services/x", "x\n"}}, "refs/heads/main");
  populate(sha);
  auto runsBefore = must("SELECT name, run_id FROM job WHERE sha = $1 ORDER BY name", {sha});
  int64_t runRows = count("SELECT 1 FROM run");
  auto s = queue_->populateJobsForSHA(ctx_, "web", sha);
  ASSERT_TRUE(s) << s.error().message();
  queue_->waitReaders();
  auto runsAfter = must("SELECT name, run_id FROM job WHERE sha = $1 ORDER BY name", {sha});
  ASSERT_EQ(runsAfter.size(), 3u);
  for (size_t i = 0; i < runsAfter.size(); i++) {
    EXPECT_EQ(runsAfter[i].int64(1), runsBefore[i].int64(1)) << runsAfter[i].text(0);
  }
  EXPECT_EQ(count("SELECT 1 FROM run"), runRows);
}

TEST_F(JobQueueDb, NoCheckfilesExpectNothing) {
  addRepo("bare-docs");
  std::string sha = commit("bare-docs", "main", "more\n", {{"a/b.md", "x\n"}});
  must("INSERT INTO change (repo, num, branch, head) VALUES ('bare-docs', 1, 'x', $1)", {sha});
  ASSERT_TRUE(queue_->populateJobsForSHA(ctx_, "bare-docs", sha));
  queue_->waitReaders();
  auto e = jobs::checkExpectation(ctx_, pool(), "bare-docs", sha);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (jobs::Expectation{0, true}));
}

// Each way a reader can fail stops it before the expectation, logs why with the failing text
// as it is, and still ends counted, so waiting for the readers returns.
TEST_F(JobQueueDb, AFailingReaderEndsCountedAndRecordsNoExpectation) {
  std::string gitlink = git(repoDir("web"), {"rev-parse", "refs/heads/main"});
  struct {
    std::string what;
    std::vector<FileEdit> files;
    std::string logged;
    std::set<std::string> queued;  // jobs of Checkfiles read before the failure
  } cases[] = {
      {"syntax error",
       {{"services/Checkfile", "build: make\nbad-{}-%s%n: x\n"}, {"services/api/x", "x\n"}},
       "error=\"ParseCheckfile services/Checkfile: bad line: bad-{}-%s%n: x\"",
       {"/ lint", "/ test"}},
      {"a Checkfile git cannot show",
       {},
       "error=\"fileAtRef: no file services/Checkfile at ",
       {"/ lint", "/ test"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sha;
    if (c.files.empty()) {
      // A submodule entry named Checkfile: listed by git, but its content is not here.
      std::string stream =
          "commit refs/heads/gitlink\ncommitter T <t@x> 1700000000 +0000\ndata 3\nsub\nfrom " +
          gitlink + "\nM 160000 " + std::string(40, '1') + " services/Checkfile\n";
      ProcessResult r = runProcess(
          ctx_, {.argv = {"git", "-C", repoDir("web").string(), "fast-import", "--quiet"},
                 .stdinData = stream});
      ASSERT_TRUE(r.ok()) << r.err;
      sha = tip("web", "gitlink");
    } else {
      sha = commit("web", "bad", "bad\n", c.files, "refs/heads/main");
    }
    CapturedLog log;
    populate(sha);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_EQ(jobsOf(sha), c.queued);
    EXPECT_FALSE(expectation(sha).recorded);
  }
}

TEST_F(JobQueueDb, AnUnknownCommitFailsAtOnce) {
  auto s = queue_->populateJobsForSHA(ctx_, "web", std::string(40, 'e'));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("listing changed files: git diff "))
      << s.error().message();
  EXPECT_EQ(queue_->readersRunning(), 0);
}

// Directory names are names: one that reads like pathspec magic has its Checkfile read too.
TEST_F(JobQueueDb, ADirectoryNamedLikePathspecMagic) {
  std::string sha =
      commit("web", "magic", "magic\n",
             {{":(top)x/Checkfile", "odd: true\n"}, {":(top)x/a.txt", "a\n"}}, "refs/heads/main");
  populate(sha);
  EXPECT_EQ(jobsOf(sha), (std::set<std::string>{"/ lint", "/ test", "/:(top)x odd"}));
}

// A directory named Checkfile is not a Checkfile.
TEST_F(JobQueueDb, ADirectoryNamedCheckfileIsNotRead) {
  std::string sha =
      commit("web", "dir", "dir\n", {{"web/Checkfile/notes", "lint: x\n"}}, "refs/heads/main");
  populate(sha);
  EXPECT_EQ(jobsOf(sha), (std::set<std::string>{"/ lint", "/ test"}));
  EXPECT_EQ(expectation(sha), (jobs::Expectation{2, true}));
}

TEST_F(JobQueueDb, UpsertJobsKeepsQueuedRunsAndNumbersNewOnes) {
  std::string sha(40, 'a');
  must("INSERT INTO change (repo, num, branch, head) VALUES ('web', 99, 'z', $1)", {sha});
  ASSERT_TRUE(jobs::upsertJobs(ctx_, pool(), "web", sha, "/", {"a", "b"}));
  auto first = must("SELECT name, run_id FROM job ORDER BY name");
  ASSERT_TRUE(jobs::upsertJobs(ctx_, pool(), "web", sha, "/", {"b", "c"}));
  auto second = must("SELECT name, run_id FROM job ORDER BY name");
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].int64(1), first[0].int64(1));
  EXPECT_EQ(second[1].int64(1), first[1].int64(1));
  EXPECT_EQ(count("SELECT 1 FROM run"), 3);
  ASSERT_TRUE(jobs::upsertJobs(ctx_, pool(), "web", sha, "/x", {}));
  EXPECT_EQ(count("SELECT 1 FROM run"), 3);
}

TEST(CheckDirs, EveryAncestorOnce) {
  EXPECT_EQ(jobs::checkDirOf("web/app.css"), "/web");
  EXPECT_EQ(jobs::checkDirOf("README"), "/");
  EXPECT_EQ(jobs::checkDirOf("a/b/c.txt"), "/a/b");
  EXPECT_EQ(jobs::checkDirs({}), std::vector<std::string>{});
  EXPECT_EQ(jobs::checkDirs({"README"}), std::vector<std::string>{"/"});
  EXPECT_EQ(jobs::checkDirs({"services/api/x.go", "services/api/y.go", "docs/a.md", "a-b/c"}),
            (std::vector<std::string>{"/", "/a-b", "/docs", "/services", "/services/api"}));
}

}  // namespace
}  // namespace kelvane::farmer::testing
