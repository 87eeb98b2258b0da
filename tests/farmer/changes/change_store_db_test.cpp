// The change store against PostgreSQL and real bare repositories: creation with its branch,
// reading, listing, edits, head moves (never back to a commit that is no longer the branch's
// tip) and titling.
#include <gtest/gtest.h>

#include "changes_fixture.h"
#include "farmer/changes/change_store.h"

namespace kelvane::farmer::testing {
namespace {

class ChangeStoreDb : public HostedRepoTest {
 protected:
  // The base set-up has to run first: the store is built from the pool and from git_, which is
  // dereferenced here.
  void SetUp() override {
    HostedRepoTest::SetUp();
    store_ = std::make_unique<changes::ChangeStore>(pool(), *git_);
  }
  // Returns the generated id, which createChange takes as the author. The external id is built
  // from the email, so accounts in one test need different emails.
  int64_t account(const std::string& name, const std::string& email) {
    return must(
               "INSERT INTO account (external_id, email, name, active) VALUES ($1, $2, $3, true) "
               "RETURNING id",
               {"test:" + email, email, name})[0]
        .int64(0);
  }
  // A failed lookup is recorded as a test failure. Both that and a missing change give an empty
  // Change, so the caller's comparison fails without touching an empty result.
  core::Change find(const std::string& slug, int64_t num) {
    auto c = store_->findChange(ctx_, slug, num);
    EXPECT_TRUE(c) << c.error().message();
    return c && *c ? **c : core::Change{};
  }
  std::unique_ptr<changes::ChangeStore> store_;
};

TEST_F(ChangeStoreDb, CreateNumbersTheChangeAndBranchesFromTheBase) {
  addRepo("web");
  addRepo("api");
  int64_t ann = account("Ann", "ann@example.com");
  // An account without a name, for the fallback to the email below.
  int64_t bare = account("", "bo@example.com");

  auto first = store_->createChange(ctx_, "web", ann);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Num, 1);
  EXPECT_EQ(first->ID, "WEB-1");
  EXPECT_EQ(first->Branch, "WEB-1");
  // The branch exists already, but the head stays empty until setChangeHead reports a push.
  EXPECT_EQ(first->Head, "");
  EXPECT_EQ(first->Status, "in progress");
  EXPECT_EQ(first->Author, "Ann");
  EXPECT_EQ(first->Title, "");
  EXPECT_NE(first->CreatedAt, TimePoint{});
  // The branch is made in the bare repository during creation and points at the same commit as
  // main.
  EXPECT_EQ(tip("web", "WEB-1"), tip("web", "main"));

  // Numbers count per repo; the author display falls back to the email, then to nothing.
  auto second = store_->createChange(ctx_, "web", bare);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ID, "WEB-2");
  EXPECT_EQ(second->Author, "bo@example.com");
  auto other = store_->createChange(ctx_, "api", std::nullopt);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->ID, "API-1");
  EXPECT_EQ(other->Author, "");

  // The branch follows the base's tip at creation, not later.
  std::string moved = commit("web", "main", "more\n", {{"b.txt", "b\n"}});
  auto third = store_->createChange(ctx_, "web", ann);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(tip("web", "WEB-3"), moved);
  // Moving main leaves the branches made earlier where they were.
  EXPECT_NE(tip("web", "WEB-1"), moved);
}

TEST_F(ChangeStoreDb, CreateFailuresLeaveNoRowAndNoNumberUsed) {
  auto unknown = store_->createChange(ctx_, "nope", std::nullopt);
  ASSERT_FALSE(unknown);
  // An unknown repo is caught while the number is allocated, before a branch is attempted.
  EXPECT_EQ(unknown.error().message(), "allocating change num: unknown repo \"nope\"");

  // A repo without its base branch: the branch cannot be made, so nothing is kept.
  addRepo("empty", /*history=*/false);
  auto noBase = store_->createChange(ctx_, "empty", std::nullopt);
  ASSERT_FALSE(noBase);
  // Only the start is compared, since the rest is git's own wording.
  EXPECT_TRUE(noBase.error().message().starts_with(
      "creating branch EMPTY-1: git update-ref refs/heads/EMPTY-1 refs/heads/main: "))
      << noBase.error().message();
  EXPECT_EQ(count("SELECT 1 FROM change"), 0);
  // The counter is back at 0, so a failed creation leaves no gap: once main exists, the next
  // change is EMPTY-1 and not EMPTY-2.
  EXPECT_EQ(must("SELECT change_seq FROM repo WHERE slug = 'empty'")[0].int64(0), 0);

  // This first commit creates main, the base that was missing.
  commit("empty", "main", "begin\n", {{"a", "a\n"}});
  auto later = store_->createChange(ctx_, "empty", std::nullopt);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->ID, "EMPTY-1");
}

TEST_F(ChangeStoreDb, FindListAndUpdate) {
  addRepo("web");
  addRepo("api");
  // Creates WEB-1, WEB-2 and API-1 in that order, which the list cases below rely on.
  for (const char* slug : {"web", "web", "api"}) {
    auto c = store_->createChange(ctx_, slug, std::nullopt);
    ASSERT_TRUE(c) << c.error().message();
  }
  auto none = store_->findChange(ctx_, "web", 9);
  // A change that does not exist is no error: the call succeeds with an empty value. updateChange
  // does the same further down.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // Besides setting two fields, the edit counts as activity and moves WEB-1 ahead of the changes
  // created after it.
  auto edited =
      store_->updateChange(ctx_, "web", 1, {.Title = "Fix the thing", .Status = "closed"});
  ASSERT_TRUE(edited) << edited.error().message();
  ASSERT_TRUE(*edited);
  EXPECT_EQ((*edited)->Title, "Fix the thing");
  EXPECT_EQ((*edited)->Body, "");
  EXPECT_EQ((*edited)->Status, "closed");
  auto body = store_->updateChange(ctx_, "web", 1, {.Body = "Because."});
  ASSERT_TRUE(body && *body);
  EXPECT_EQ((*body)->Title, "Fix the thing");  // absent fields keep their values
  EXPECT_EQ((*body)->Body, "Because.");

  auto missing = store_->updateChange(ctx_, "web", 9, {.Title = "x"});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
  // An unknown status is refused with an error. WEB-2 stays last in the lists below, so the
  // refused edit did not count as activity.
  auto badStatus = store_->updateChange(ctx_, "web", 2, {.Status = "done"});
  ASSERT_FALSE(badStatus);
  EXPECT_TRUE(badStatus.error().message().starts_with("updating change: "))
      << badStatus.error().message();

  // An empty repo or status means no filter. WEB-1 was edited last, API-1 created before that and
  // WEB-2 earlier still, which gives the order WEB-1, API-1, WEB-2. The limit cuts after sorting,
  // so 2 keeps WEB-1 and API-1.
  struct {
    std::string repo, status;
    int64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", 10, {"WEB-1", "API-1", "WEB-2"}},  // most recent activity first
      {"web", "", 10, {"WEB-1", "WEB-2"}},       {"", "in progress", 10, {"API-1", "WEB-2"}},
      {"web", "closed", 10, {"WEB-1"}},          {"", "", 2, {"WEB-1", "API-1"}},
  };
  for (const auto& c : cases) {
    auto got = store_->listChanges(ctx_, c.repo, c.status, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> ids;
    for (const auto& ch : *got) ids.push_back(ch.ID);
    EXPECT_EQ(ids, c.want) << c.repo << "/" << c.status << "/" << c.limit;
  }
  auto listed = store_->listChanges(ctx_, "web", "closed", 1);
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ((*listed)[0].Title, "Fix the thing");
  EXPECT_EQ((*listed)[0].Branch, "WEB-1");
  EXPECT_EQ((*listed)[0].Body, "");  // lists carry no body
}

TEST_F(ChangeStoreDb, HeadMovesAndFirstPush) {
  addRepo("web");
  ASSERT_TRUE(store_->createChange(ctx_, "web", std::nullopt));
  // The commit goes onto the branch in git first, because setChangeHead accepts a commit only
  // while it is the branch's tip.
  std::string one = commit("web", "WEB-1", "one\n", {{"a.txt", "1\n"}});
  auto first = store_->setChangeHead(ctx_, "web", "WEB-1", one);
  ASSERT_TRUE(first) << first.error().message();
  // The head was empty until now, so this counts as the first push; the next move, from one to
  // two, does not.
  EXPECT_EQ(*first, (changes::HeadMove{.num = 1, .first = true}));
  EXPECT_EQ(find("web", 1).Head, one);

  std::string two = commit("web", "WEB-1", "two\n", {{"a.txt", "2\n"}});
  auto later = store_->setChangeHead(ctx_, "web", "WEB-1", two);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(*later, (changes::HeadMove{.num = 1, .first = false}));

  // A branch no open change follows: nothing.
  auto none = store_->setChangeHead(ctx_, "web", "topic", two);
  ASSERT_TRUE(none) << none.error().message();
  // A default HeadMove says that no open change was found, which is a normal outcome and not a
  // failure.
  EXPECT_EQ(*none, changes::HeadMove{});
  // The same branch and commit matched a moment ago. Only the status differs now, and a merged
  // change no longer follows its branch.
  must("UPDATE change SET status = 'merged' WHERE num = 1");
  auto merged = store_->setChangeHead(ctx_, "web", "WEB-1", two);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(*merged, changes::HeadMove{});
}

// Two pushes land in git in order, but their reports are handled the other way round: the
// older commit must not become the head again.
TEST_F(ChangeStoreDb, AReportThatArrivesLateNeverMovesTheHeadBack) {
  addRepo("web");
  ASSERT_TRUE(store_->createChange(ctx_, "web", std::nullopt));
  std::string older = commit("web", "WEB-1", "older\n", {{"a.txt", "1\n"}});
  std::string newer = commit("web", "WEB-1", "newer\n", {{"a.txt", "2\n"}});

  // The newer commit is the tip when its report comes in, so it becomes the head, and as the first
  // one although an older push came before it.
  auto fresh = store_->setChangeHead(ctx_, "web", "WEB-1", newer);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(*fresh, (changes::HeadMove{.num = 1, .first = true}));
  auto late = store_->setChangeHead(ctx_, "web", "WEB-1", older);
  ASSERT_TRUE(late) << late.error().message();
  // The result still names the change, but marks the report as stale; the head is left alone.
  EXPECT_EQ(*late, (changes::HeadMove{.num = 1, .stale = true}));
  EXPECT_EQ(find("web", 1).Head, newer);

  // A forced push back to the older commit makes it the tip: then it may be the head.
  git(repoDir("web"), {"update-ref", "refs/heads/WEB-1", older});
  // What counts is where the branch points now, not which commit is older. The change already had
  // a head, so first stays false.
  auto forced = store_->setChangeHead(ctx_, "web", "WEB-1", older);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(*forced, (changes::HeadMove{.num = 1, .first = false}));
  EXPECT_EQ(find("web", 1).Head, older);

  // A deleted branch has no tip: nothing moves.
  git(repoDir("web"), {"update-ref", "-d", "refs/heads/WEB-1"});
  auto gone = store_->setChangeHead(ctx_, "web", "WEB-1", newer);
  ASSERT_TRUE(gone) << gone.error().message();
  // The commit was the tip once, but with the branch gone it cannot be checked against one, so the
  // report is stale and the head keeps its last value.
  EXPECT_TRUE(gone->stale);
  EXPECT_EQ(find("web", 1).Head, older);
}

TEST_F(ChangeStoreDb, TitlingIsGuardedByTheHead) {
  addRepo("web");
  ASSERT_TRUE(store_->createChange(ctx_, "web", std::nullopt));
  std::string one = commit("web", "WEB-1", "one\n", {{"a.txt", "1\n"}});
  ASSERT_TRUE(store_->setChangeHead(ctx_, "web", "WEB-1", one));
  std::string two = commit("web", "WEB-1", "two\n", {{"a.txt", "2\n"}});
  // The head is now two, so a title taken from commit one is out of date.
  ASSERT_TRUE(store_->setChangeHead(ctx_, "web", "WEB-1", two));

  auto stale = store_->titleChangeFromCommit(ctx_, "web", 1, "Old title", "old body", one);
  // A title for an outdated commit is dropped without an error, so the call succeeds and the
  // stored title shows that nothing was written.
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ(find("web", 1).Title, "");
  // The commit given here is the current head, so both title and body are stored.
  auto current = store_->titleChangeFromCommit(ctx_, "web", 1, "New title", "new body", two);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(find("web", 1).Title, "New title");
  EXPECT_EQ(find("web", 1).Body, "new body");
}

}  // namespace
}  // namespace kelvane::farmer::testing
