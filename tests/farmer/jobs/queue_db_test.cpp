// Queuing a commit's checks against PostgreSQL and a real repository: which Checkfiles are
// read, the jobs and run numbers they give, the Checkfiles that cannot be read recorded as
// errors, the expectation recorded, a commit too wide for one command line, and a reader that
// fails still ends counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "changes_fixture.h"
#include "farmer/changes/gate.h"
#include "farmer/jobs/expectation.h"
#include "farmer/jobs/queue.h"
#include "farmer/jobs/retry.h"

namespace kelvane::farmer::testing {
namespace {

// Runs JobQueue against commits made in a hosted repository and compares the rows of job, run and
// result, and the recorded expectation, with what the commit's tree holds. The usual path is
// commit or commitEntries, then populate, then jobsOf and expectation. Reading goes on after
// populateJobsForSHA returns, so waitReaders has to come before the tables are looked at. The tree
// on main, with Checkfiles at the root, in services and in services/api, is what the expected job
// sets are worked out from. Later tests also call upsertJobs, insertRetryJob and the directory
// helpers directly.
class JobQueueDb : public HostedRepoTest {
 protected:
  void SetUp() override {
    HostedRepoTest::SetUp();
    addRepo("web");
    // The commented-out line "# off: x" must give no job, so the root yields lint and test only.
    // docs has no Checkfile, so a change there falls back on the root's.
    commit("web", "main", "checks\n",
           {{"Checkfile", "lint: make lint\n# off: x\ntest: make test\n"},
            {"services/Checkfile", "build: make\n"},
            {"services/api/Checkfile", "unit: go test\n"},
            {"docs/a.md", "docs\n"},
            {"services/api/main.go", "package main\n"}});
    queue_ = std::make_unique<jobs::JobQueue>(pool(), *git_);
  }
  // Drops the queue while the git_ it was built on still exists.
  void TearDown() override { queue_.reset(); }

  // Queues the commit as the head of an open change and waits for its reader.
  void populate(const std::string& sha) {
    // Braced arguments are evaluated left to right, so the increment is done before the branch
    // name is built: the first call inserts change 1 on b1. Rows that tests insert for web
    // themselves use 90, 91 and 99, away from these numbers.
    must("INSERT INTO change (repo, num, branch, head) VALUES ('web', $1, $2, $3)",
         {++changes_, "b" + std::to_string(changes_), sha});
    // Success here covers the listing of changed files. What a reader meets later, such as a bad
    // Checkfile or a failing insert, shows in the tables and the log, so this assertion holds for
    // those commits too.
    auto s = queue_->populateJobsForSHA(ctx_, "web", sha);
    ASSERT_TRUE(s) << s.error().message();
    queue_->waitReaders();
    EXPECT_EQ(queue_->readersRunning(), 0);
  }
  // "dir name" of the commit's queued jobs.
  std::set<std::string> jobsOf(const std::string& sha) {
    // The set drops order and duplicates; an entry looks like "/services build".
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

  // A tree entry written by commitEntries: data is the content, or a gitlink's commit.
  struct Entry {
    std::string mode, path, data;
  };
  // A commit on top of main writing the entries, paths as they are (control characters, ".."),
  // on branch; its hash.
  std::string commitEntries(const std::string& branch, const std::vector<Entry>& entries) {
    // Builds a fast-import stream, where counts are in bytes: data 4 covers "odd" and its newline.
    // Stepping the clock gives each commit its own second, so two commits with the same tree and
    // parent still get different hashes.
    std::string s = "commit refs/heads/" + branch + "\ncommitter T <t@x> " +
                    std::to_string(++clock_) + " +0000\ndata 4\nodd\nfrom " + tip("web", "main") +
                    "\n";
    for (const Entry& e : entries) {
      // A gitlink names its commit in the M line and has no data block.
      if (e.mode == "160000") {
        s += "M 160000 " + e.data + " " + quotedPath(e.path) + "\n";
        continue;
      }
      // The newline after the content lies outside the counted bytes; fast-import takes it as
      // optional.
      s += "M " + e.mode + " inline " + quotedPath(e.path) + "\ndata " +
           std::to_string(e.data.size()) + "\n" + e.data + "\n";
    }
    // The table of unreadable Checkfiles rewrites one branch from main for each case, so the new
    // tip does not descend from the old one. fast-import refuses such an update without --force.
    ProcessResult r = runProcess(
        ctx_, {.argv = {"git", "-C", repoDir("web").string(), "fast-import", "--quiet", "--force"},
               .stdinData = s});
    EXPECT_TRUE(r.ok()) << r.err;
    return tip("web", branch);
  }
  // fast-import's quoted form of a path, octal escapes for every byte outside printable ASCII.
  static std::string quotedPath(const std::string& path) {
    std::string out = "\"";
    // The byte must be unsigned: 0xe9 as a signed char would widen to a negative int and print as
    // a long octal number, cut to the wrong escape. Unsigned, it gives \351.
    for (unsigned char c : path) {
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
        // Room for the backslash, three octal digits and the terminator.
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

  std::unique_ptr<jobs::JobQueue> queue_;
  int64_t changes_ = 0;
};

// Only the directories of changed files and their parents count. The root is a parent of every
// path, so lint and test come in each case, while unit from services/api stays out unless that
// directory is touched.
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
    // changes_ + 1 is the number the next populate takes, so each case gets a branch name of its
    // own: c1 goes with change 1.
    std::string sha = commit("web", "c" + std::to_string(changes_ + 1), c.what + "\n", c.files,
                             "refs/heads/main");
    populate(sha);
    EXPECT_EQ(jobsOf(sha), c.want);
    // The expectation must equal the number of queued jobs, 4 for the deep case, and be marked as
    // recorded.
    EXPECT_EQ(expectation(sha), (jobs::Expectation{static_cast<int64_t>(c.want.size()), true}));
  }
}

TEST_F(JobQueueDb, TheSameHeadTwiceKeepsItsJobsAndRuns) {
  std::string sha = commit("web", "x", "x\n", {{"services/x", "x\n"}}, "refs/heads/main");
  populate(sha);
  auto runsBefore = must("SELECT name, run_id FROM job WHERE sha = $1 ORDER BY name", {sha});
  int64_t runRows = count("SELECT 1 FROM run");
  // Called directly, because populate would insert a second change row.
  auto s = queue_->populateJobsForSHA(ctx_, "web", sha);
  ASSERT_TRUE(s) << s.error().message();
  queue_->waitReaders();
  auto runsAfter = must("SELECT name, run_id FROM job WHERE sha = $1 ORDER BY name", {sha});
  // lint and test from the root, and build from services, the directory of the changed file.
  ASSERT_EQ(runsAfter.size(), 3u);
  for (size_t i = 0; i < runsAfter.size(); i++) {
    EXPECT_EQ(runsAfter[i].int64(1), runsBefore[i].int64(1)) << runsAfter[i].text(0);
  }
  // A run added but linked to no job would not show in the rows above, so the run table is counted
  // as well.
  EXPECT_EQ(count("SELECT 1 FROM run"), runRows);
}

// Zero with recorded true says the reading finished and found nothing to wait for, unlike a head
// whose expectation was never stored. The change row is inserted by hand because populate works on
// web only.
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

// A Checkfile that cannot be read stands among the head's checks as a finished check named
// Checkfile in its directory, in state error, with the reason as its output. The other
// Checkfiles, before and after it, are read and queued as usual; the expectation counts it,
// so the gate reads the head failed and names it.
TEST_F(JobQueueDb, UnreadableCheckfilesStandAsErrorsBesideTheOthers) {
  const std::string gitlink = tip("web", "main");
  // The directory goes past the limit, so its recorded name is cut: the slash, 1020 of the d's and
  // three dots make 1024 bytes.
  const std::string longDir(jobs::kMaxCheckDirBytes + 76, 'd');
  const std::string kRename =
      "its directory's name has a control character or is not UTF-8, which no box can report "
      "back; rename the directory";
  struct {
    std::string what;
    // The plain files in services/api touch that directory, so its intact Checkfile is read along
    // with the bad one in services.
    std::vector<Entry> entries;
    // A Checkfile with one bad line queues none of its checks: build stands on a good line in the
    // first case and is still absent here.
    std::set<std::string> queued;
    // Line numbers count blank lines, hence 3 in the first case. Its {} and %s%n must come out as
    // written rather than be taken as formatting.
    std::vector<std::string> errors;  // "<dir> <description>"
  } cases[] = {
      {"a syntax error",
       {{"100644", "services/Checkfile", "build: make\n\nbad-{}-%s%n: x\n"},
        {"100644", "services/api/x", "x\n"}},
       {"/ lint", "/ test", "/services/api unit"},
       {"/services services/Checkfile:3: bad line: bad-{}-%s%n: x"}},
      {"a symbolic link",
       {{"120000", "services/Checkfile", "../Checkfile"}, {"100644", "services/api/x", "y\n"}},
       {"/ lint", "/ test", "/services/api unit"},
       {"/services services/Checkfile: Checkfile is a symbolic link; it must be a file"}},
      {"a gitlink",
       {{"160000", "services/Checkfile", gitlink}},
       {"/ lint", "/ test"},
       {"/services services/Checkfile: Checkfile is a submodule; it must be a file"}},
      {"a control character in the directory's name",
       {{"100644", "a\001b/Checkfile", "odd: true\n"}, {"100644", "ok/Checkfile", "fine: x\n"}},
       {"/ lint", "/ test", "/ok fine"},
       {"/a\\x01b a\\x01b/Checkfile: " + kRename}},
      {"a name that is not UTF-8",
       {{"100644", "caf\xe9/Checkfile", "odd: true\n"}},
       {"/ lint", "/ test"},
       {"/caf\\xe9 caf\\xe9/Checkfile: " + kRename}},
      {"a .. entry",
       {{"100644", "../Checkfile", "up: true\n"}},
       {"/ lint", "/ test"},
       {"/.. ../Checkfile: its directory's path has an empty, \".\" or \"..\" element, which git "
        "cannot check out; rename the directory"}},
      {"a directory too long for a job",
       {{"100644", longDir + "/Checkfile", "x: y\n"}},
       {"/ lint", "/ test"},
       {"/" + longDir.substr(0, 1020) + "... " + longDir.substr(0, 1020) +
        ".../Checkfile: its directory's path is longer than 1024 bytes; shorten it"}},
      {"too large",
       {{"100644", "services/Checkfile", std::string(jobs::kMaxCheckfileBytes + 1, '#')}},
       {"/ lint", "/ test"},
       {"/services services/Checkfile: Checkfile is larger than 1024 KiB"}},
      {"a check name too long",
       {{"100644", "services/Checkfile", "ok: x\n" + std::string(300, 'n') + ": x\n"}},
       {"/ lint", "/ test"},
       {"/services services/Checkfile: a check name is longer than 256 characters"}},
      {"two at once, in the tree's order",
       {{"120000", "services/Checkfile", "x"}, {"100644", "Checkfile", "lint: x\nno\n"}},
       {},
       {"/ Checkfile:2: bad line: no",
        "/services services/Checkfile: Checkfile is a symbolic link; it must be a file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sha = commitEntries("bad", c.entries);
    // Made anew for each case and before populate, so the outcome looked for below was logged by
    // this case's reader.
    CapturedLog log;
    populate(sha);
    EXPECT_EQ(jobsOf(sha), c.queued);
    std::vector<std::string> errors;
    // The inner join leaves out a result that has no output, so a lost output shows as a missing
    // error. convert_from raises an error on bytes that are not UTF-8, so a name such as caf\xe9
    // has to be stored in its escaped form.
    for (const auto& r :
         must("SELECT r.dir, r.name, r.state, r.descr, convert_from(o.data, 'UTF8'), "
              "r.elapsed_ms "
              "FROM result r JOIN output o ON o.run_id = r.run_id "
              "WHERE r.sha = $1 ORDER BY r.run_id",
              {sha})) {
      EXPECT_EQ(r.text(1), "Checkfile");
      EXPECT_EQ(r.text(2), "error");
      EXPECT_EQ(r.text(4), r.text(3) + "\n");  // the output is the description
      EXPECT_EQ(r.int64(5), 0);
      errors.push_back(r.text(0) + " " + r.text(3));
    }
    // Both lists are sorted, so the comparison does not depend on the order in which the errors
    // were recorded.
    std::vector<std::string> want = c.errors;
    std::sort(want.begin(), want.end());
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, want);
    // An error counts like a queued job: the syntax error case expects 4, three jobs and one
    // error.
    const auto expected = static_cast<int64_t>(c.queued.size() + c.errors.size());
    EXPECT_EQ(expectation(sha), (jobs::Expectation{expected, true}));
    auto head = changes::readHeadChecks(ctx_, pool(), "web", sha);
    ASSERT_TRUE(head) << head.error().message();
    // The head is failed although none of its queued jobs has run; Found counts those jobs too,
    // while Failed holds the errors alone.
    EXPECT_EQ(head->State, core::kHeadFailed);
    EXPECT_EQ(head->Found, expected);
    EXPECT_EQ(head->Failed.size(), c.errors.size());
    EXPECT_NE(log.text().find("outcome=checkfile_error"), std::string::npos) << log.text();

    // Reading the same head again records nothing twice.
    ASSERT_TRUE(queue_->populateJobsForSHA(ctx_, "web", sha));
    queue_->waitReaders();
    EXPECT_EQ(count("SELECT 1 FROM result WHERE sha = $1", {sha}),
              static_cast<int64_t>(c.errors.size()));
  }
}

// The reader's answer to a waiting pusher: the errors once everything is read and parsed.
TEST_F(JobQueueDb, TheReadingTellsWhoWaitsWhatWasWrong) {
  std::string sha = commitEntries(
      "told", {{"100644", "services/Checkfile", "no\n"}, {"100644", "services/api/x", "x\n"}});
  must("INSERT INTO change (repo, num, branch, head) VALUES ('web', 90, 'told', $1)", {sha});
  auto reading = queue_->populateJobsForSHA(ctx_, "web", sha);
  ASSERT_TRUE(reading) << reading.error().message();
  auto got = (*reading)->waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // Asserted before the errors are looked at, so that a reading cut off by the deadline is not
  // taken for a finished one.
  ASSERT_EQ(got.state, jobs::CheckfileReading::State::kRead);
  EXPECT_EQ(got.errors, (std::vector<jobs::CheckfileError>{
                            {.dir = "/services", .line = 1, .reason = "bad line: no"}}));
  EXPECT_EQ(got.errors[0].text(), "services/Checkfile:1: bad line: no");
  // Having read and parsed does not mean having queued, so the reader is left to finish before
  // TearDown drops the queue.
  queue_->waitReaders();
}

// A reader the database fails stops before the expectation, logs why and still ends counted,
// so waiting for the readers returns.
TEST_F(JobQueueDb, AFailingReaderEndsCountedAndRecordsNoExpectation) {
  // Refuses runs named boom and lets others through, so the root's checks are stored before the
  // insert for services fails.
  must(
      "CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.name = 'boom' THEN RAISE EXCEPTION 'no boom here'; END IF; RETURN NEW; END $$");
  must(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON run FOR EACH ROW EXECUTE FUNCTION "
      "refuse_boom()");
  // services/api is touched as well: its unit check would be queued if the reader carried on past
  // the failure.
  std::string sha =
      commit("web", "boom", "boom\n",
             {{"services/Checkfile", "boom: x\n"}, {"services/api/x", "x\n"}}, "refs/heads/main");
  CapturedLog log;
  populate(sha);
  EXPECT_NE(log.text().find("error=\"upsertJobs: inserting runs: "), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("no boom here"), std::string::npos) << log.text();
  // Jobs stored before the failure stay, and unit is absent because the reader stopped.
  EXPECT_EQ(jobsOf(sha), (std::set<std::string>{"/ lint", "/ test"}));
  // This sets a half-read head apart from one that really has just two checks.
  EXPECT_FALSE(expectation(sha).recorded);
}

// A commit touching 20,000 directories with long names: more paths than one command line
// holds, and the root's checks are queued all the same.
TEST_F(JobQueueDb, AWideCommitQueuesItsChecks) {
  // The same stream format as in commitEntries; data 9 covers "deep: x" and two newlines.
  std::string stream =
      "commit refs/heads/wide\ncommitter T <t@x> 1700000000 +0000\ndata 5\nwide\n"
      "from " +
      tip("web", "main") +
      "\nM 100644 inline keep/Checkfile\ndata 9\n"
      "deep: x\n\n";
  const std::string blob = "x\n";
  // The names alone come to more than 3,000,000 bytes (20,000 times 150 letters plus a number),
  // beyond the 2 MiB Linux allows for arguments by default.
  for (int i = 0; i < 20000; i++) {
    stream += "M 100644 inline " + std::string(150, 'w') + std::to_string(i) + "/f\ndata " +
              std::to_string(blob.size()) + "\n" + blob + "\n";
  }
  ProcessResult r =
      runProcess(ctx_, {.argv = {"git", "-C", repoDir("web").string(), "fast-import", "--quiet"},
                        .stdinData = stream});
  ASSERT_TRUE(r.ok()) << r.err;
  std::string sha = tip("web", "wide");
  populate(sha);
  // None of the wide directories has a Checkfile. deep comes from a single directory among them,
  // so it would be lost if its part of the path list were dropped.
  EXPECT_EQ(jobsOf(sha), (std::set<std::string>{"/ lint", "/ test", "/keep deep"}));
  EXPECT_EQ(expectation(sha), (jobs::Expectation{3, true}));
}

// A run recorded in a directory no box can run checks in (before such directories stood as
// their Checkfile's error) is never queued again: its job would stop every box it reached.
TEST_F(JobQueueDb, RetriesOfDirectoriesNoBoxCanRunAreRefused) {
  std::string sha = tip("web", "main");
  must("INSERT INTO change (repo, num, branch, head) VALUES ('web', 91, 'r', $1)", {sha});
  // The first literal is split because a hex escape swallows every hex digit after it: \x01b would
  // be the single character 0x1b.
  for (std::string dir : {std::string("/a\x01"
                                      "b"),
                          std::string("/.."), std::string("/caf\xe9")}) {
    SCOPED_TRACE(dir);
    auto got = jobs::insertRetryJob(ctx_, pool(), {"web", sha, dir, "odd"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("queuing retry: directory " + quote(dir) +
                                                  ": its directory's "))
        << got.error().message();
  }
  // A refusal leaves nothing behind, neither a job nor a run number.
  EXPECT_EQ(count("SELECT 1 FROM job"), 0);
  EXPECT_EQ(count("SELECT 1 FROM run"), 0);
  // The same call with an ordinary directory goes through, so the refusals above came from the
  // directory names.
  auto fine = jobs::insertRetryJob(ctx_, pool(), {"web", sha, "/services", "build"});
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(jobsOf(sha), (std::set<std::string>{"/services build"}));
}

// The changed files are listed within the call itself, so an unknown hash comes back as its error
// and leaves no reader running. populate would not do here, as it asserts success.
TEST_F(JobQueueDb, AnUnknownCommitFailsAtOnce) {
  auto s = queue_->populateJobsForSHA(ctx_, "web", std::string(40, 'e'));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("listing changed files: git diff "))
      << s.error().message();
  EXPECT_EQ(queue_->readersRunning(), 0);
}

// Directory names are names: one that reads like pathspec magic has its Checkfile read too.
TEST_F(JobQueueDb, ADirectoryNamedLikePathspecMagic) {
  // Git takes a leading :(top) as "from the top of the work tree". Read that way, the path would
  // mean x/Checkfile and the odd check would be lost.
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
  // Two, not three: the directory gives neither a job nor an error that counts.
  EXPECT_EQ(expectation(sha), (jobs::Expectation{2, true}));
}

TEST_F(JobQueueDb, UpsertJobsKeepsQueuedRunsAndNumbersNewOnes) {
  // No such commit exists in the repository; upsertJobs works from the names it is given.
  std::string sha(40, 'a');
  must("INSERT INTO change (repo, num, branch, head) VALUES ('web', 99, 'z', $1)", {sha});
  ASSERT_TRUE(jobs::upsertJobs(ctx_, pool(), "web", sha, "/", {"a", "b"}));
  auto first = must("SELECT name, run_id FROM job ORDER BY name");
  ASSERT_TRUE(jobs::upsertJobs(ctx_, pool(), "web", sha, "/", {"b", "c"}));
  auto second = must("SELECT name, run_id FROM job ORDER BY name");
  ASSERT_EQ(second.size(), 3u);
  // The second call names b and c. b keeps its run, a stays although it is no longer named, and c
  // alone gets a new one, so there are 3 runs and not 4.
  EXPECT_EQ(second[0].int64(1), first[0].int64(1));
  EXPECT_EQ(second[1].int64(1), first[1].int64(1));
  EXPECT_EQ(count("SELECT 1 FROM run"), 3);
  // An empty list of names succeeds and writes no run.
  ASSERT_TRUE(jobs::upsertJobs(ctx_, pool(), "web", sha, "/x", {}));
  EXPECT_EQ(count("SELECT 1 FROM run"), 3);
}

TEST(CheckDirs, EveryAncestorOnce) {
  EXPECT_EQ(jobs::checkDirOf("web/app.css"), "/web");
  EXPECT_EQ(jobs::checkDirOf("README"), "/");
  EXPECT_EQ(jobs::checkDirOf("a/b/c.txt"), "/a/b");
  // No files give no directories, not even the root.
  EXPECT_EQ(jobs::checkDirs({}), std::vector<std::string>{});
  EXPECT_EQ(jobs::checkDirs({"README"}), std::vector<std::string>{"/"});
  // Four files lie in three directories; adding the parents / and /services gives five, sorted,
  // with /services/api listed once although two files share it.
  EXPECT_EQ(jobs::checkDirs({"services/api/x.go", "services/api/y.go", "docs/a.md", "a-b/c"}),
            (std::vector<std::string>{"/", "/a-b", "/docs", "/services", "/services/api"}));
}

}  // namespace
}  // namespace kelvane::farmer::testing
