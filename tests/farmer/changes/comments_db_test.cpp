// Review comments against PostgreSQL and a real repository: the review gate, relations of
// reviews on older heads, and edits and deletions by their author only.
#include <gtest/gtest.h>

#include <fstream>

#include "changes_fixture.h"
#include "db/errors.h"
#include "farmer/changes/change_store.h"
#include "farmer/changes/comments.h"

namespace kelvane::farmer::testing {
namespace {

// Fixture with one repo and one change, WEB-1, written by Ann, so Bo stands for a reviewer. push()
// moves the change's head through changes_, and add() comments on it through comments_; both
// stores share the pool and the bare repository, so a comment is judged against the head the last
// push recorded.
class CommentsDb : public HostedRepoTest {
 protected:
  void SetUp() override {
    HostedRepoTest::SetUp();
    addRepo("web");
    changes_ = std::make_unique<changes::ChangeStore>(pool(), *git_);
    comments_ = std::make_unique<changes::CommentStore>(pool(), *git_);
    ann_ = account("Ann");
    bo_ = account("Bo");
    // The schema starts empty, so this change gets number 1, which push(), add() and updatedAt()
    // rely on.
    auto c = changes_->createChange(ctx_, "web", ann_);
    ASSERT_TRUE(c) << c.error().message();
  }
  // The name is also stored as external_id, and findComment is later expected to give it back as
  // the comment's Author.
  int64_t account(const std::string& name) {
    return must(
               "INSERT INTO account (external_id, email, name, active) VALUES ($1, $2, $1, true) "
               "RETURNING id",
               {name, name + "@example.com"})[0]
        .int64(0);
  }
  // Moves WEB-1's head to a new commit on its branch.
  std::string push(const std::string& file) {
    // No starting point is passed, so a later push lands on top of the one before it. That
    // straight line of commits is what makes the distances in the relation texts countable.
    std::string sha = commit("web", "WEB-1", file + "\n", {{file, file + "\n"}});
    auto m = changes_->setChangeHead(ctx_, "web", "WEB-1", sha);
    EXPECT_TRUE(m && m->num == 1 && !m->stale);
    return sha;
  }
  // An empty who means a commenter without an account here. The Author given is a dummy: for a
  // comment by an account, the name read back is the account's, as the "Ann" check in the last
  // test shows.
  Result<core::Comment> add(std::optional<int64_t> who, const std::string& reviewed,
                            const std::string& body = "looks good") {
    return comments_->addComment(ctx_, "web", 1, who, reviewed,
                                 core::Comment{.Author = "someone", .Body = body});
  }
  TimePoint updatedAt() { return must("SELECT updated_at FROM change WHERE num = 1")[0].time(0); }

  std::unique_ptr<changes::ChangeStore> changes_;
  std::unique_ptr<changes::CommentStore> comments_;
  int64_t ann_ = 0, bo_ = 0;  // Ann wrote the change
};

TEST_F(CommentsDb, TheReviewGate) {
  // Before the first push anyone may comment, and no reviewed head is stored.
  auto early = add(bo_, "");
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(early->ReviewedSHA, "");
  // This SHA matches no commit. It passes because a change without a head has nothing to compare
  // it with, and it is dropped, not stored.
  auto earlyNamed = add(bo_, std::string(40, 'a'));
  ASSERT_TRUE(earlyNamed) << earlyNamed.error().message();
  EXPECT_EQ(earlyNamed->ReviewedSHA, "");

  std::string old = push("a");
  std::string head = push("b");
  // The author passes whatever is named and nothing is stored for them. Anyone else, with or
  // without an account, must name exactly the current head, and that SHA is stored with the
  // comment.
  struct {
    std::string what;
    std::optional<int64_t> who;
    std::string reviewed;
    bool ok;
    std::string stored;
  } cases[] = {
      {"author, no head named", ann_, "", true, ""},
      {"author, old head named", ann_, old, true, ""},
      {"reviewer, current head", bo_, head, true, head},
      {"reviewer, no head named", bo_, "", false, ""},
      {"reviewer, older head", bo_, old, false, ""},
      {"nobody here, current head", std::nullopt, head, true, head},
      {"nobody here, nothing named", std::nullopt, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken afresh for each case, since an accepted comment before it has already moved the
    // change's time.
    TimePoint before = updatedAt();
    auto got = add(c.who, c.reviewed, c.what);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_GT(got->ID, 0);
      EXPECT_EQ(got->Body, c.what);
      EXPECT_EQ(got->ReviewedSHA, c.stored);
      EXPECT_NE(got->CreatedAt, TimePoint{});
      EXPECT_GT(updatedAt(), before);
    } else {
      ASSERT_FALSE(got);
      // The refusal surfaces as an insert that returned no row, so callers recognise it by
      // errNoRows and not by a special gate error.
      EXPECT_TRUE(is(got.error(), db::errNoRows));
      EXPECT_EQ(got.error().message(), "inserting comment: no rows in result set");
      EXPECT_EQ(updatedAt(), before);
    }
  }
  // A change that does not exist refuses the same way.
  auto missing = comments_->addComment(ctx_, "web", 9, ann_, "", {.Body = "x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), db::errNoRows));
  // Two comments from before the first push plus the four accepted cases make 6; the refused ones
  // left no row.
  EXPECT_EQ(count("SELECT 1 FROM comment"), 6);
}

TEST_F(CommentsDb, RelationsToTheCurrentHead) {
  std::string a = push("a");
  // Each review has to be added while its commit is still the head, because the gate would refuse
  // it after the next push. Hence the mix of pushes and comments.
  ASSERT_TRUE(add(bo_, a, "on a"));
  ASSERT_TRUE(add(bo_, a, "also on a"));
  std::string b = push("b");
  ASSERT_TRUE(add(bo_, b, "on b"));
  ASSERT_TRUE(add(ann_, "", "author's own"));
  push("c");
  std::string head = push("d");
  ASSERT_TRUE(add(bo_, head, "on the head"));

  // Git appends its trace to the file named by an absolute path in GIT_TRACE. The variable is set
  // around this one call, so the git commands of the pushes above are not counted.
  fs::path trace = tmp_ / "trace";
  ::setenv("GIT_TRACE", trace.c_str(), 1);
  auto got = comments_->changeComments(ctx_, "web", 1, head);
  ::unsetenv("GIT_TRACE");
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::pair<std::string, std::string>> rel;
  for (const auto& c : *got) rel.emplace_back(c.Body, c.Relation);
  // The commits run a, b, c, d with d as head. From a there are three commits to go (b, c, d) and
  // from b two (c, d). A comment with no stored SHA, or one on the head itself, has no relation
  // text.
  EXPECT_EQ(rel, (std::vector<std::pair<std::string, std::string>>{
                     {"on a", "on " + a.substr(0, 8) + ", 3 commits before head"},
                     {"also on a", "on " + a.substr(0, 8) + ", 3 commits before head"},
                     {"on b", "on " + b.substr(0, 8) + ", 2 commits before head"},
                     {"author's own", ""},
                     {"on the head", ""},
                 }));
  // Two reviews of the same old head asked git once.
  std::ifstream in(trace);
  int counts = 0;
  for (std::string line; std::getline(in, line);) {
    // Both words are required, so a trace line that mentions rev-list without being the built-in's
    // own line is not counted twice.
    if (line.find("rev-list") != std::string::npos && line.find("built-in") != std::string::npos)
      counts++;
  }
  // One run for a, shared by its two comments, and one for b. The head's own review and the
  // author's comment need no count.
  EXPECT_EQ(counts, 2);
  EXPECT_EQ((*got)[2].ReviewedSHA, b);

  // One commit behind reads "commit"; after the branch was rewritten the old reviews relate
  // to nothing.
  std::string next = push("e");
  auto one = comments_->changeComments(ctx_, "web", 1, next);
  ASSERT_TRUE(one) << one.error().message();
  // The last comment was made on d, and e is now one commit ahead of it, which gives the singular
  // form.
  EXPECT_EQ(one->back().Relation, "on " + head.substr(0, 8) + ", 1 commit before head");
  // Starting from main instead of the branch's tip leaves a to e out of the new head's history, so
  // no distance can be given.
  std::string rewritten =
      commit("web", "WEB-1", "rewritten\n", {{"z.txt", "z\n"}}, "refs/heads/main");
  ASSERT_TRUE(changes_->setChangeHead(ctx_, "web", "WEB-1", rewritten));
  auto gone = comments_->changeComments(ctx_, "web", 1, rewritten);
  ASSERT_TRUE(gone) << gone.error().message();
  for (const auto& c : *gone) EXPECT_EQ(c.Relation, "") << c.Body;
}

TEST_F(CommentsDb, OnlyTheAuthorEditsAndDeletes) {
  push("a");
  auto mine = add(ann_, "", "first words");
  ASSERT_TRUE(mine) << mine.error().message();

  auto found = comments_->findComment(ctx_, mine->ID);
  // Two layers are checked: the outer result fails on an error, the inner one is empty when there
  // is no such comment.
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().message());
  EXPECT_EQ((*found)->Repo, "web");
  EXPECT_EQ((*found)->Num, 1);
  EXPECT_EQ((*found)->AuthorID, ann_);
  EXPECT_EQ((*found)->Author, "Ann");
  EXPECT_EQ((*found)->Status, "in progress");
  EXPECT_FALSE((*found)->EditedAt);

  auto byOther = comments_->updateComment(ctx_, mine->ID, bo_, "hijacked");
  ASSERT_TRUE(byOther) << byOther.error().message();
  // An edit by someone else is a successful call with an empty value, unlike addComment, which
  // reports its refusal as an error.
  EXPECT_FALSE(*byOther);
  // Read after the refused edit, so the later comparison measures the author's edit alone.
  TimePoint before = updatedAt();
  auto byAuthor = comments_->updateComment(ctx_, mine->ID, ann_, "better words");
  ASSERT_TRUE(byAuthor && *byAuthor);
  EXPECT_EQ((*byAuthor)->Body, "better words");
  EXPECT_EQ((*byAuthor)->CreatedAt, mine->CreatedAt);
  ASSERT_TRUE((*byAuthor)->EditedAt);
  EXPECT_GT(updatedAt(), before);
  auto listed = comments_->changeComments(ctx_, "web", 1, "");
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ((*listed)[0].Body, "better words");
  EXPECT_EQ((*listed)[0].EditedAt, (*byAuthor)->EditedAt);

  auto delOther = comments_->deleteComment(ctx_, mine->ID, bo_);
  ASSERT_TRUE(delOther) << delOther.error().message();
  EXPECT_FALSE(*delOther);
  // Read again because the edit above moved the time; the older value would make the check after
  // the deletion fail.
  before = updatedAt();
  auto delAuthor = comments_->deleteComment(ctx_, mine->ID, ann_);
  ASSERT_TRUE(delAuthor) << delAuthor.error().message();
  EXPECT_TRUE(*delAuthor);
  EXPECT_EQ(updatedAt(), before);  // deleting is not activity
  // Deleting a comment that is already gone gives false, the same answer as for the wrong account,
  // and not an error.
  auto again = comments_->deleteComment(ctx_, mine->ID, ann_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto gone = comments_->findComment(ctx_, mine->ID);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // A comment nobody here wrote can be edited by nobody.
  must("INSERT INTO comment (repo, num, body) VALUES ('web', 1, 'imported')");
  // The row was inserted without an author, so it is found by its body.
  int64_t imported = must("SELECT id FROM comment WHERE body = 'imported'")[0].int64(0);
  auto orphan = comments_->findComment(ctx_, imported);
  ASSERT_TRUE(orphan && *orphan);
  EXPECT_FALSE((*orphan)->AuthorID);
  EXPECT_EQ((*orphan)->Author, "");
  // Ann is tried too: having written the change gives her no right over a comment without an
  // author.
  for (int64_t who : {ann_, bo_}) {
    auto u = comments_->updateComment(ctx_, imported, who, "x");
    ASSERT_TRUE(u);
    EXPECT_FALSE(*u);
  }
}

}  // namespace
}  // namespace kelvane::farmer::testing
