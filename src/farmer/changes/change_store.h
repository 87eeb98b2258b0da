// The change store: the one way the push report, the merge, the API and the pages reach
// changes. A change is created with its branch at the base branch's tip, read, listed, edited,
// has its head moved by pushes, takes its title from a first single-commit push, and is marked
// merged by the merge. Two writers of change rows stay outside it, each inside a statement of
// its own folder: a comment's insert and edit bump the change's updated_at in the statement
// that holds the review gate's lock on the row (changes/comments), and removing a repo deletes
// its changes in the one transaction that deletes everything else of the repo (repos/hosting).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "db/pool.h"
#include "git/git.h"

namespace kelvane::farmer::changes {

// An edit of a change; an absent field is left as it is.
struct ChangePatch {
  std::optional<std::string> Title{};
  std::optional<std::string> Body{};
  std::optional<std::string> Status{};  // written as given; the schema refuses unknown words
};

// What a push did to the open change that follows a branch.
struct HeadMove {
  int64_t num = 0;     // the change; 0 when no open change follows the branch
  bool first = false;  // its head was empty before: the change's first push
  // The commit is no longer the branch's tip (a later push moved the branch on before this
  // report was handled): the head was left where it was.
  bool stale = false;
  bool operator==(const HeadMove&) const = default;
};

class ChangeStore {
 public:
  // git gives each repo's base branch (from the registry) and writes the change branches.
  ChangeStore(db::Pool& db, const git::Git& git);

  // A new open change of the repo, numbered from the repo's counter, whose branch (named by
  // its change ID) points at the base branch's tip; its head stays empty until the first push.
  // One transaction: on failure no number is used up and no row is left (a branch made just
  // before a failing commit stays). Fails with "allocating change num: unknown repo %q",
  // "allocating change num: ", "inserting change: " or "creating branch <ID>: " and the cause.
  Result<core::Change> createChange(const Context& ctx, std::string_view slug,
                                    std::optional<int64_t> authorID);

  // The change, or none.
  Result<std::optional<core::Change>> findChange(const Context& ctx, std::string_view slug,
                                                 int64_t num);

  // Changes of a repo ("" for all) with a status ("" for all), most recent activity first, at
  // most limit. Each has Repo, Num, ID, Title, Branch, Head, Status, Author and UpdatedAt.
  Result<std::vector<core::Change>> listChanges(const Context& ctx, std::string_view slug,
                                                std::string_view status, int64_t limit);

  // Applies the patch and answers the change as it now is; none when there is no such change.
  // A patch that sets the status applies only to an open change: on any other, nothing is
  // written and the change comes back unchanged. Fails with "updating change: <cause>".
  Result<std::optional<core::Change>> updateChange(const Context& ctx, std::string_view slug,
                                                   int64_t num, const ChangePatch& patch);

  // Moves the head of the open change that follows the branch to commit, but only while
  // commit is still the branch's tip in the bare repository, so that two reports handled out
  // of order never move a head back. Fails with "setting change head: <cause>".
  Result<HeadMove> setChangeHead(const Context& ctx, std::string_view slug, std::string_view branch,
                                 std::string_view commit);

  // Sets title and body, only while the change's head is still head. Fails with "titling
  // change: <cause>".
  Status titleChangeFromCommit(const Context& ctx, std::string_view slug, int64_t num,
                               std::string_view title, std::string_view body,
                               std::string_view head);

 private:
  db::Pool& db_;
  const git::Git& git_;
};

// Marks the change merged with the squash commit mergeSHA, only while it is open; head, when
// given, becomes its head (the commit the merge squashed, whatever a push made of the head
// meanwhile). Whether it was marked: false when the change is no longer open. Fails with
// "recording merge: <cause>". On the merge's own database handle, which its other statements
// use too.
Result<bool> markMerged(const Context& ctx, db::Querier& db, std::string_view slug, int64_t num,
                        std::string_view mergeSHA, std::string_view head = {});

}  // namespace kelvane::farmer::changes
