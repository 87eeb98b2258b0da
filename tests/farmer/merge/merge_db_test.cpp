// The squash merge against PostgreSQL, real bare repositories, the test storage program and a
// local GitHub mirror: the commit it writes, every refusal (which writes nothing), a failure at
// each step (and what it leaves), a merge cut off after the base branch moved, and the lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "farmer/changes/gate.h"
#include "farmer/merge/policy.h"
#include "farmer/merge/squash.h"
#include "merge_fixture.h"

namespace kelvane::farmer::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const Error kInjected("injected");

class MergeDb : public MergeTest {
 protected:
  std::string show(const std::string& slug, const std::string& format, const std::string& rev) {
    return git(repoDir(slug), {"log", "-1", "--format=" + format, rev});
  }
  std::string ref(const std::string& slug, const std::string& name) {
    return gitOk(repoDir(slug), {"rev-parse", "-q", "--verify", name})
               ? git(repoDir(slug), {"rev-parse", name})
               : "";
  }
  int64_t commitsSince(const std::string& slug, const std::string& from) {
    return std::stoll(git(repoDir(slug), {"rev-list", "--count", from + "..main"}));
  }
};

TEST_F(MergeDb, SquashCommitOnTheBase) {
  addRepo("web");
  int64_t ann = account("Ann", "ann@example.com");
  int64_t cy = account("Cy", "cy@example.com");
  core::Change c =
      openChange("web", ann, {{{"src/a.txt", "a\n"}}, {{"src/b.txt", "b\n"}}}, "Add the thing",
                 "Why it matters.", {"Bo <bo@example.com>", "Cy <cy@example.com>"});
  comment(c, ann);
  comment(c, cy);
  comment(c, ann);
  // The base moves on meanwhile: the squash is a real three-way merge.
  std::string old = commit("web", "main", "elsewhere\n", {{"docs/x.txt", "x\n"}});
  std::string head = tip("web", c.Branch);
  std::string tree = git(repoDir("web"), {"merge-tree", "--write-tree", old, head});

  CapturedLog log;
  auto merged = merge(c, accounts::Account{.ID = 9, .Email = "dee@example.com", .Name = "Dee"});
  ASSERT_TRUE(merged) << merged.error().message();
  const std::string sha = tip("web", "main");

  EXPECT_EQ(merged->Status, "merged");
  EXPECT_EQ(merged->MergeSHA, sha);
  EXPECT_EQ(reread(c).Status, "merged");
  EXPECT_EQ(show("web", "%P", sha), old);  // one parent: the base's old tip
  EXPECT_EQ(show("web", "%T", sha), tree);
  EXPECT_EQ(show("web", "%an <%ae>", sha), "Ann <ann@example.com>");
  EXPECT_EQ(show("web", "%cn <%ce>", sha), "kelvane <kelvane@users.noreply.github.com>");
  EXPECT_EQ(git(repoDir("web"), {"cat-file", "commit", sha})
                .substr(git(repoDir("web"), {"cat-file", "commit", sha}).find("\n\n") + 2),
            "Add the thing\n\nWhy it matters.\n\n"
            "Co-Authored-By: Cy <cy@example.com>\n"
            "Co-Authored-By: Bo <bo@example.com>\n"
            "Reviewed-by: Cy <cy@example.com>");

  // The reviewed commits are kept; the branch is gone; the bundle ref was only for a moment.
  EXPECT_EQ(ref("web", "refs/changes/1/head"), head);
  EXPECT_EQ(ref("web", "refs/heads/" + c.Branch), "");
  EXPECT_EQ(ref("web", "refs/kelvane/merge-bundle"), "");

  // The bundle holds the squash commit under its key, on top of the old base.
  fs::path bundle = object(fmt::format("merge/{}/web-{}.bundle", kFarmerHost, sha));
  ASSERT_TRUE(fs::exists(bundle)) << storageCalls();
  EXPECT_EQ(git(repoDir("web"), {"bundle", "list-heads", bundle.string()}),
            sha + " refs/kelvane/merge-bundle");
  EXPECT_TRUE(gitOk(repoDir("web"), {"bundle", "verify", "-q", bundle.string()}));
  EXPECT_TRUE(noTemporaries());

  db::Rows audit = must("SELECT actor, action, target, location FROM audit_event");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].text(0), "dee@example.com");
  EXPECT_EQ(audit[0].text(1), "merge");
  EXPECT_EQ(audit[0].text(2), "WEB-1");
  EXPECT_THAT(log.text(), HasSubstr("at=mergeChange change=WEB-1 sha=" + sha));
}

// The storage program gets the four storage settings and PATH, HOME and TMPDIR; nothing else
// of the farmer's environment (its database address, its secrets) reaches it.
TEST_F(MergeDb, StorageProgramSeesOnlyItsSettings) {
  ::setenv("DATABASE_URL", "postgres://farmer:hunter2@db/kelvane", 1);
  ::setenv("PUSH_TOKEN", "push-secret", 1);
  addRepo("web");
  auto merged = merge(openChange("web", std::nullopt, {{{"a", "a\n"}}}));
  ::unsetenv("DATABASE_URL");
  ::unsetenv("PUSH_TOKEN");
  ASSERT_TRUE(merged) << merged.error().message();
  std::set<std::string> names;
  std::string env = repos::testing::readFile(storageDir_ / "env");
  for (size_t at = 0; at < env.size();) {
    size_t nl = env.find('\n', at);
    std::string line = env.substr(at, nl - at);
    names.insert(line.substr(0, line.find('=')));
    at = nl == std::string::npos ? env.size() : nl + 1;
  }
  names.erase("PWD");  // the shell's own
  // R2_DEADLINE: when the program is killed, which tells its leftovers in the store.
  std::set<std::string> want = {"R2_ENDPOINT",          "R2_BUCKET", "R2_ACCESS_KEY_ID",
                                "R2_SECRET_ACCESS_KEY", "PATH",      "TMPDIR",
                                "R2_DEADLINE"};
  if (::getenv("HOME") != nullptr) want.insert("HOME");
  EXPECT_EQ(names, want);
  EXPECT_THAT(env, HasSubstr("R2_SECRET_ACCESS_KEY=secret\n"));
}

TEST_F(MergeDb, MessageTrailers) {
  addRepo("web");
  int64_t ann = account("Ann", "ann@example.com");
  int64_t team = account("Release Team", "");

  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> authors;  // per commit; "" is the committer, Tess Ter
    std::string commitMessage;         // of the last commit
    bool teamComments;
    std::string want;
  };
  const Case cases[] = {
      {"a body ending in a trailer block is extended, and its trailer not repeated",
       "Details.\n\nCo-Authored-By: Bo <bo@example.com>",
       {"Bo <bo@example.com>", "Cy <cy@example.com>"},
       "",
       false,
       "Add the thing\n\nDetails.\n\nCo-Authored-By: Bo <bo@example.com>\n"
       "Co-Authored-By: Cy <cy@example.com>\n"},
      {"credited co-authors count once, the change's author never",
       "",
       {"Ann <ann@example.com>", "Bo <bo@example.com>"},
       "last\n\nCo-Authored-By: Ann <ann@example.com>\nCo-Authored-By: Eve <eve@example.com>\n"
       "Co-Authored-By: Bo <bo@example.com>\n",
       false,
       "Add the thing\n\nCo-Authored-By: Bo <bo@example.com>\n"
       "Co-Authored-By: Eve <eve@example.com>\n"},
      {"only the change's author: no trailers",
       "",
       {"Ann <ann@example.com>"},
       "",
       false,
       "Add the thing\n"},
      {"an account without e-mail reviews with its no-reply address",
       "",
       {"Ann <ann@example.com>"},
       "",
       true,
       "Add the thing\n\nReviewed-by: Release Team <Release-Team@users.noreply.github.com>\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = store_->createChange(ctx_, "web", ann);
    ASSERT_TRUE(c);
    std::string head;
    for (size_t i = 0; i < tc.authors.size(); ++i) {
      bool last = i + 1 == tc.authors.size();
      head = commit(
          "web", c->Branch, last && !tc.commitMessage.empty() ? tc.commitMessage : "step\n",
          {{"f" + std::to_string(c->Num) + "-" + std::to_string(i), "x\n"}}, "", tc.authors[i]);
    }
    ASSERT_TRUE(store_->setChangeHead(ctx_, "web", c->Branch, head));
    run("upsert_check_expectation", {"web", head, int64_t{0}});
    auto edited =
        store_->updateChange(ctx_, "web", c->Num, {.Title = "Add the thing", .Body = tc.body});
    ASSERT_TRUE(edited && *edited);
    if (tc.teamComments) comment(**edited, team);
    auto merged = merge(**edited);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(show("web", "%B", merged->MergeSHA) + "\n", tc.want);
  }
}

// Linux refuses a single argument over 128 KiB: the message goes to git on its standard input.
TEST_F(MergeDb, LongDescription) {
  addRepo("web");
  std::string body;
  while (body.size() < 300 * 1024) body += "A line of a very long description of the change.\n";
  body.pop_back();
  auto merged = merge(openChange("web", std::nullopt, {{{"a", "a\n"}}}, "Add the thing", body));
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(show("web", "%B", merged->MergeSHA), "Add the thing\n\n" + body +
                                                     "\n\n"
                                                     "Co-Authored-By: Tess Ter <tess@example.com>");
}

// Every refusal carries its text and leaves every ref, row, object and file as it was.
TEST_F(MergeDb, RefusalsWriteNothing) {
  addRepo("web");
  addMirroredRepo("gh");
  git(repoDir("gh"), {"remote", "remove", "mirror"});

  struct Case {
    const char* name;
    std::function<core::Change()> setUp;
    std::string want;
    const Error* sentinel;
  };
  auto openWeb = [this](const std::string& title = "Add the thing") {
    return openChange("web", std::nullopt, {{{"f" + std::to_string(clock_), "x\n"}}}, title);
  };
  auto withStatus = [this, openWeb](const char* status) {
    core::Change c = openWeb();
    EXPECT_TRUE(store_->updateChange(ctx_, "web", c.Num, {.Status = std::string(status)}));
    return reread(c);
  };
  const Case cases[] = {
      {"closed", [&] { return withStatus("closed"); }, "WEB-1 is closed, not open", nullptr},
      {"merged", [&] { return withStatus("merged"); }, "WEB-2 is merged, not open", nullptr},
      {"no branch",
       [&] {
         core::Change c = openWeb();
         must("UPDATE change SET branch = '' WHERE repo = $1 AND num = $2", {c.Repo, c.Num});
         return reread(c);
       },
       "WEB-3 has no branch to merge", &merge::errNothingToMerge},
      {"no commits", [&] { return openChange("web", std::nullopt, {}, "Add the thing"); },
       "WEB-4 has no commits", &merge::errNothingToMerge},
      {"no title, even when green", [&] { return openWeb(""); },
       "WEB-5 has no title; kelvane edit WEB-5", nullptr},
      {"commit policy",
       [&] {
         EXPECT_TRUE(merge::saveCommitPolicy(ctx_, pool(), "^fix: ", ""));
         return openWeb("Add login");
       },
       "WEB-6 subject does not match the team commit convention\n  subject: Add login\n"
       "  pattern: ^fix: \n\nfix it with `kelvane edit WEB-6`\n"
       "subject does not match the team commit convention",
       &merge::errConvention},
      {"checks not read yet",
       [&] {
         EXPECT_TRUE(merge::saveCommitPolicy(ctx_, pool(), "", ""));
         core::Change c = openWeb();
         must("DELETE FROM check_expectation WHERE sha = $1", {c.Head});
         return c;
       },
       "", &changes::errNotGreen},
      {"conflicts",
       [&] {
         core::Change c = openChange("web", std::nullopt, {{{"README", "theirs\n"}}});
         commit("web", "main", "ours\n", {{"README", "ours\n"}});
         return c;
       },
       "change conflicts with the base branch; rebase and push", &merge::errConflicts},
      {"mirror remote missing",
       [&] {
         return openChange("gh", std::nullopt, {{{"a", "a\n"}}});
       },
       "gh backs up to GitHub but its bare repo has no mirror remote; add one, or set the repo's "
       "backup to r2",
       nullptr},
      // Its branch deleted by a push: the same refusal as a change without one, not git's error.
      {"branch deleted",
       [&] {
         core::Change c = openWeb();
         git(repoDir("web"), {"update-ref", "-d", "refs/heads/" + c.Branch});
         return c;
       },
       "WEB-9 has no branch to merge", &merge::errNothingToMerge},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    core::Change c = tc.setUp();
    std::string before = everything(c.Repo);
    auto merged = merge(c);
    ASSERT_FALSE(merged);
    if (!tc.want.empty()) {
      EXPECT_EQ(merged.error().message(), tc.want);
    }
    if (tc.sentinel != nullptr) {
      EXPECT_TRUE(is(merged.error(), *tc.sentinel));
    }
    EXPECT_EQ(everything(c.Repo), before);
  }
}

// A failure at each step leaves what that step's place in the order promises, and running the
// merge again then lands exactly one squash commit.
TEST_F(MergeDb, FailureAtEachStep) {
  addRepo("web");
  struct Case {
    std::string_view step;
    std::string want;  // the error; empty: the merge succeeds
    bool archived;     // refs/changes/<num>/head was written
    std::string logged;
  };
  const Case cases[] = {
      {merge::kStepMergeTree, "merging: injected", false, ""},
      {merge::kStepCommitTree, "committing: injected", false, ""},
      {merge::kStepBackup, "injected", false, ""},
      {merge::kStepArchive, "archiving WEB-4: injected", false, ""},
      {merge::kStepMoveBase, "updating main: injected", true, ""},
      {merge::kStepRecord, "injected", true, ""},
      {merge::kStepDeleteBranch, "", true, "error=\"deleting merged branch: injected\""},
      {merge::kStepAudit, "", true, "error=\"audit: injected\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.step);
    core::Change c = openChange("web", std::nullopt, {{{"f" + std::to_string(clock_), "x\n"}}});
    const std::string old = tip("web", "main");
    merger_->setFailpoint([&](std::string_view step) -> Status {
      if (step == tc.step) return fail(kInjected);
      return {};
    });
    CapturedLog log;
    auto merged = merge(c);
    merger_->setFailpoint({});
    EXPECT_EQ(ref("web", fmt::format("refs/changes/{}/head", c.Num)), tc.archived ? c.Head : "");
    if (tc.want.empty()) {
      ASSERT_TRUE(merged) << merged.error().message();
      EXPECT_EQ(commitsSince("web", old), 1);
      EXPECT_THAT(log.text(), HasSubstr(tc.logged));
      continue;
    }
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), tc.want);
    EXPECT_EQ(tip("web", "main"), old);
    EXPECT_EQ(reread(c).Status, "in progress");

    auto again = merge(c);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(commitsSince("web", old), 1);
    EXPECT_EQ(again->MergeSHA, tip("web", "main"));
  }
  EXPECT_EQ(count("SELECT 1 FROM audit_event"), 7);  // all but the merge whose audit failed
}

// A bundle that cannot be uploaded stops the merge before the base branch moves; once storage
// answers again the merge goes through.
TEST_F(MergeDb, UploadFailure) {
  addRepo("web");
  core::Change c = openChange("web", std::nullopt, {{{"a", "a\n"}}});
  const std::string old = tip("web", "main");
  storageFails(true);
  auto merged = merge(c);
  ASSERT_FALSE(merged);
  EXPECT_THAT(merged.error().message(),
              ::testing::MatchesRegex("uploading the merge bundle to R2: exit status 1: r2: put "
                                      "refused\nr2: the bucket is unreachable; refs/heads/main "
                                      "did not move, and the merge is safe to run again"));
  EXPECT_EQ(tip("web", "main"), old);
  EXPECT_EQ(ref("web", "refs/kelvane/merge-bundle"), "");
  EXPECT_TRUE(noTemporaries());
  EXPECT_EQ(reread(c).Status, "in progress");

  storageFails(false);
  auto again = merge(c);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(commitsSince("web", old), 1);
  EXPECT_TRUE(
      fs::exists(object(fmt::format("merge/{}/web-{}.bundle", kFarmerHost, again->MergeSHA))));
}

// Without object storage a merge makes no bundle and runs no storage program.
TEST_F(MergeDb, NoStorageConfigured) {
  addRepo("web");
  backups::ObjectStorage none({.program = "/nonexistent/r2"});
  backups::Bundles bundles(*git_, none, std::string(kFarmerHost));
  merge::Merger merger(
      {.db = pool(), .registry = registry_, .git = *git_, .changes = *store_, .bundles = bundles});
  auto merged = merger.mergeChange(ctx_, openChange("web", std::nullopt, {{{"a", "a\n"}}}), {});
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->Status, "merged");
  EXPECT_TRUE(noTemporaries());
}

TEST_F(MergeDb, MirroredRepo) {
  addMirroredRepo("web");
  const std::string old = tip("web", "main");

  // A push the mirror refuses moves the base branch back; nothing reached the mirror.
  core::Change c = openChange("web", std::nullopt, {{{"a", "a\n"}}});
  mirrorRefuses(true);
  auto merged = merge(c);
  ASSERT_FALSE(merged);
  EXPECT_THAT(merged.error().message(), StartsWith("pushing mirror: git push mirror "));
  EXPECT_THAT(merged.error().message(), HasSubstr("the mirror is read-only"));
  EXPECT_EQ(tip("web", "main"), old);
  EXPECT_EQ(mirrorTip(), old);
  EXPECT_EQ(ref("web", "refs/changes/1/head"), c.Head);
  EXPECT_EQ(storageCalls(), "");  // a mirrored repo makes no bundle

  mirrorRefuses(false);
  merged = merge(c);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(mirrorTip(), merged->MergeSHA);
  EXPECT_EQ(tip("web", "main"), merged->MergeSHA);
}

// A change closed while its merge runs is not merged: the base branch goes back, and for a
// mirrored repo the mirror too, so that later merges still push fast-forward.
TEST_F(MergeDb, ClosedDuringTheMerge) {
  addRepo("web");
  addMirroredRepo("gh");
  for (const std::string slug : {"web", "gh"}) {
    SCOPED_TRACE(slug);
    core::Change c = openChange(slug, std::nullopt, {{{"a", "a\n"}}});
    const std::string old = tip(slug, "main");
    merger_->setFailpoint([&](std::string_view step) -> Status {
      if (step == merge::kStepRecord) {
        EXPECT_EQ(slug == "gh" ? mirrorTip() : tip(slug, "main"), tip(slug, "main"));
        EXPECT_TRUE(store_->updateChange(ctx_, slug, c.Num, {.Status = "closed"}));
      }
      return {};
    });
    auto merged = merge(c);
    merger_->setFailpoint({});
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), c.ID + " is no longer open");
    EXPECT_EQ(tip(slug, "main"), old);
    if (slug == "gh") {
      EXPECT_EQ(mirrorTip(), old);
    }
    EXPECT_EQ(reread(c).Status, "closed");

    // Merging another change afterwards pushes to the mirror as a fast-forward.
    auto next = merge(openChange(slug, std::nullopt, {{{"b", "b\n"}}}));
    ASSERT_TRUE(next) << next.error().message();
    if (slug == "gh") {
      EXPECT_EQ(mirrorTip(), next->MergeSHA);
    }
  }
}

// When the mirror cannot be moved back, that is logged and the first error is the answer.
TEST_F(MergeDb, MirrorRollbackFailureIsLogged) {
  addMirroredRepo("web");
  core::Change c = openChange("web", std::nullopt, {{{"a", "a\n"}}});
  const std::string old = tip("web", "main");
  merger_->setFailpoint([&](std::string_view step) -> Status {
    if (step != merge::kStepRecord) return {};
    mirrorRefuses(true);
    return fail(kInjected);
  });
  CapturedLog log;
  auto merged = merge(c);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "injected");
  EXPECT_EQ(tip("web", "main"), old);
  EXPECT_THAT(log.text(), HasSubstr("error=\"rolling back the mirror's main: git push "));
  EXPECT_NE(mirrorTip(), old);
}

// A farmer that died after moving the base branch and before recording the merge left the
// squash commit on the base and the change open: the next merge records that commit instead of
// squashing again.
TEST_F(MergeDb, RunAgainAfterACrashPastTheMove) {
  addRepo("web");
  addMirroredRepo("gh");
  for (const std::string slug : {"web", "gh"}) {
    SCOPED_TRACE(slug);
    core::Change c = openChange(slug, std::nullopt, {{{"a", "a\n"}}});
    const std::string old = tip(slug, "main");
    std::string squash;
    // The state a crash leaves: everything up to the move done, then the process gone. Here the
    // move is undone by the rollback, so it is redone by hand.
    merger_->setFailpoint([&](std::string_view step) -> Status {
      if (step == merge::kStepPushMirror || step == merge::kStepRecord) {
        squash = tip(slug, "main");
        return fail(kInjected);
      }
      return {};
    });
    ASSERT_FALSE(merge(c));
    merger_->setFailpoint({});
    ASSERT_FALSE(squash.empty());
    git(repoDir(slug), {"update-ref", "refs/heads/main", squash, old});
    ASSERT_EQ(reread(c).Status, "in progress");

    CapturedLog log;
    auto merged = merge(c);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(merged->MergeSHA, squash);
    EXPECT_EQ(tip(slug, "main"), squash);
    EXPECT_EQ(commitsSince(slug, old), 1);
    EXPECT_EQ(ref(slug, "refs/heads/" + c.Branch), "");
    if (slug == "gh") {
      EXPECT_EQ(mirrorTip(), squash);
    }
    EXPECT_THAT(log.text(), HasSubstr("resumed=" + squash));

    // Run once more, it is a merged change like any other.
    auto third = merge(reread(c));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(), c.ID + " is merged, not open");
  }
}

// Steps seen by a failpoint, which can hold a merge at "locked" until released.
class Steps {
 public:
  Status operator()(std::string_view step) {
    std::unique_lock l(mu_);
    seen_.emplace_back(step);
    changed_.notify_all();
    if (step == merge::kStepLocked && hold_) {
      hold_ = false;
      changed_.wait(l, [&] { return released_; });
    }
    return {};
  }
  void holdNext() {
    std::lock_guard l(mu_);
    hold_ = true;
    released_ = false;
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    changed_.notify_all();
  }
  void waitFor(size_t n) {
    std::unique_lock l(mu_);
    changed_.wait(l, [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  bool hold_ = false, released_ = false;
};

std::vector<std::string> oneMerge() {
  return {"locked",    "merge-tree", "commit-tree",   "backup", "archive",
          "move-base", "record",     "delete-branch", "audit"};
}

TEST_F(MergeDb, TwoMergesRunOneAfterTheOther) {
  addRepo("web");
  core::Change a = openChange("web", std::nullopt, {{{"a", "a\n"}}});
  core::Change b = openChange("web", std::nullopt, {{{"b", "b\n"}}});
  auto steps = std::make_shared<Steps>();
  merger_->setFailpoint([steps](std::string_view s) { return (*steps)(s); });
  steps->holdNext();

  Result<core::Change> first, second;
  std::thread ta([&] { first = merge(a); });
  steps->waitFor(1);  // a holds the lock
  std::thread tb([&] { second = merge(b); });
  while (merger_->lock().waiting() == 0) std::this_thread::yield();
  EXPECT_EQ(steps->seen(), std::vector<std::string>{"locked"});
  steps->release();
  ta.join();
  tb.join();

  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  std::vector<std::string> want = oneMerge();
  for (const auto& s : oneMerge()) want.push_back(s);
  EXPECT_EQ(steps->seen(), want);
  EXPECT_EQ(show("web", "%P", second->MergeSHA), first->MergeSHA);
}

TEST_F(MergeDb, ClientGoneWhileWaitingNeverTakesTheLock) {
  addRepo("web");
  core::Change a = openChange("web", std::nullopt, {{{"a", "a\n"}}});
  core::Change b = openChange("web", std::nullopt, {{{"b", "b\n"}}});
  auto steps = std::make_shared<Steps>();
  merger_->setFailpoint([steps](std::string_view s) { return (*steps)(s); });
  steps->holdNext();

  Result<core::Change> first, second;
  std::thread ta([&] { first = merge(a); });
  steps->waitFor(1);
  auto [ctx, cancel] = withCancel(ctx_);
  std::thread tb([&, ctx = ctx] { second = merger_->mergeChange(ctx, b, {}); });
  while (merger_->lock().waiting() == 0) std::this_thread::yield();
  cancel.cancel();
  tb.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), errCanceled));
  steps->release();
  ta.join();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(steps->seen(), oneMerge());
  EXPECT_EQ(reread(b).Status, "in progress");

  // The lock is free again, and b merges when asked by a client that stays.
  auto later = merge(b);
  ASSERT_TRUE(later) << later.error().message();
}

}  // namespace
}  // namespace kelvane::farmer::testing
