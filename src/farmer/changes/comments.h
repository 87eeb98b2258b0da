// Review comments on a change: adding one behind the review gate (the change's author is
// free; anyone else must name the head they read, which must be the current head), listing
// them with how far behind the head each review is, and edits and deletions by their author
// only. The gate and the author checks are inside the statements, so nothing that happens
// between a caller's read and the write can slip through.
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

// One comment as the edit and delete paths need it.
struct StoredComment {
  std::string Repo{};
  int64_t Num = 0;
  std::optional<int64_t> AuthorID{};  // none when nobody here wrote it
  std::string Author{};               // display
  std::string Body{};
  TimePoint CreatedAt{};
  std::optional<TimePoint> EditedAt{};
  std::string Status{};  // the change's status
  std::string ReviewedSHA{};
  bool AuthorIsService = false;
  bool operator==(const StoredComment&) const = default;
};

class CommentStore {
 public:
  CommentStore(db::Querier& db, const git::Git& git);

  // Adds a comment (the author display and body of comment) to the change. The answer carries
  // the new id, the creation time and the reviewed sha that was stored ("" on the change
  // author's own comments and on a change without head). Fails with "inserting comment: " and
  // the cause; when the gate refused (reviewedSHA is not the change's head, or the change does
  // not exist) the cause is db::errNoRows.
  Result<core::Comment> addComment(const Context& ctx, std::string_view slug, int64_t num,
                                   std::optional<int64_t> authorID, std::string_view reviewedSHA,
                                   const core::Comment& comment);

  // The change's comments, oldest first, with the relation of each review on an older head.
  Result<std::vector<core::Comment>> changeComments(const Context& ctx, std::string_view slug,
                                                    int64_t num, std::string_view head);

  // Fills the Relation of each comment that reviewed an older head that is an ancestor of
  // head: "on <8 hex>, <n> commit(s) before head". git runs once per distinct reviewed sha.
  void commentRelations(const Context& ctx, std::string_view slug, std::string_view head,
                        std::vector<core::Comment>& comments) const;

  // The comment, or none. Fails with "fetching comment: <cause>".
  Result<std::optional<StoredComment>> findComment(const Context& ctx, int64_t id);

  // Rewrites the body of a comment the account wrote; none when the comment is gone or is not
  // the account's. Fails with "updating comment: <cause>".
  Result<std::optional<core::Comment>> updateComment(const Context& ctx, int64_t id,
                                                     int64_t accountID, std::string_view body);

  // Deletes a comment the account wrote; whether one was deleted. Fails with "deleting
  // comment: <cause>".
  Result<bool> deleteComment(const Context& ctx, int64_t id, int64_t accountID);

 private:
  db::Querier& db_;
  const git::Git& git_;
};

}  // namespace kelvane::farmer::changes
