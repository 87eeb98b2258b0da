/*
 * Stores and reads review comments, leaving the permission decisions to the SQL statements: a
 * refused write shows up here as an empty result, not as a query error. Listing does more work,
 * since changeComments passes its rows to commentRelations, which asks git how far each reviewed
 * commit lies behind the head. The store keeps no state between calls beyond its references to the
 * database and git.
 */
#include "farmer/changes/comments.h"

#include <fmt/core.h>

#include <map>

#include "db/errors.h"
#include "farmer/queries.h"
#include "git/history.h"
#include "git/reads.h"

namespace kelvane::farmer::changes {

CommentStore::CommentStore(db::Querier& db, const git::Git& git) : db_(db), git_(git) {}

Result<core::Comment> CommentStore::addComment(const Context& ctx, std::string_view slug,
                                               int64_t num, std::optional<int64_t> authorID,
                                               std::string_view reviewedSHA,
                                               const core::Comment& comment) {
  // The statement gets authorID, not the display name. Author, Body and AuthorIsService of the
  // answer are echoed from comment, so the caller must have filled them for the same account.
  auto rows =
      db_.query(ctx, sql("insert_comment"), {slug, num, authorID, comment.Body, reviewedSHA});
  if (!rows) return fail("inserting comment", rows.error());
  core::Comment c{
      .Author = comment.Author, .Body = comment.Body, .AuthorIsService = comment.AuthorIsService};
  auto found = rows->scanFirst(c.ID, c.CreatedAt, c.ReviewedSHA);
  if (!found) return fail("inserting comment", found.error());
  if (!*found) return fail("inserting comment", db::errNoRows);
  return c;
}

Result<std::vector<core::Comment>> CommentStore::changeComments(const Context& ctx,
                                                                std::string_view slug, int64_t num,
                                                                std::string_view head) {
  auto rows = db_.query(ctx, sql("fetch_change_comments"), {slug, num});
  if (!rows) return fail("fetching comments", rows.error());
  std::vector<core::Comment> out;
  out.reserve(rows->size());
  for (const db::Row& r : *rows) {
    core::Comment c;
    // Relation is first read from the row; commentRelations then replaces it only for reviews of a
    // commit other than head. The order of the targets must follow the query's columns.
    if (auto st = r.scan(c.ID, c.Author, c.Body, c.CreatedAt, c.EditedAt, c.ReviewedSHA, c.Relation,
                         c.AuthorIsService);
        !st) {
      return fail("fetching comments", st.error());
    }
    out.push_back(std::move(c));
  }
  commentRelations(ctx, slug, head, out);
  return out;
}

void CommentStore::commentRelations(const Context& ctx, std::string_view slug,
                                    std::string_view head,
                                    std::vector<core::Comment>& comments) const {
  if (head.empty() || comments.empty()) return;
  std::map<std::string, std::string, std::less<>> memo;  // reviewed sha to its relation
  for (core::Comment& c : comments) {
    // A comment without a reviewed sha, or on the current head, has no distance to tell and keeps
    // the Relation it came with.
    if (c.ReviewedSHA.empty() || c.ReviewedSHA == head) continue;
    if (auto it = memo.find(c.ReviewedSHA); it != memo.end()) {
      c.Relation = it->second;
      continue;
    }
    std::string relation;
    // A git error and a plain "not an ancestor", as after a rewritten branch, both leave the
    // relation empty, so a git failure costs the text but not the listing.
    auto ancestor = git::isAncestor(ctx, git_, slug, c.ReviewedSHA, head);
    if (ancestor && *ancestor) {
      // The count arrives as text, hence the comparison with "1". A review of 0123456789 with
      // three commits since gives "on 01234567, 3 commits before head"; with one it reads "1
      // commit".
      if (auto n = git::countCommits(ctx, git_, slug, c.ReviewedSHA, head)) {
        relation = fmt::format("on {}, {} {} before head", c.ReviewedSHA.substr(0, 8), *n,
                               *n == "1" ? "commit" : "commits");
      }
    }
    // Empty relations are remembered as well, so a sha git could not place is not asked about
    // again. The copy must come before the move on the next line.
    memo[c.ReviewedSHA] = relation;
    c.Relation = std::move(relation);
  }
}

Result<std::optional<StoredComment>> CommentStore::findComment(const Context& ctx, int64_t id) {
  auto rows = db_.query(ctx, sql("fetch_comment"), {id});
  if (!rows) return fail("fetching comment", rows.error());
  StoredComment c;
  // The targets are positional and must follow the columns of fetch_comment; a missing row is an
  // empty optional, not an error.
  auto found = rows->scanFirst(c.Repo, c.Num, c.AuthorID, c.Author, c.Body, c.CreatedAt, c.EditedAt,
                               c.Status, c.ReviewedSHA, c.AuthorIsService);
  if (!found) return fail("fetching comment", found.error());
  if (!*found) return std::optional<StoredComment>();
  return c;
}

Result<std::optional<core::Comment>> CommentStore::updateComment(const Context& ctx, int64_t id,
                                                                 int64_t accountID,
                                                                 std::string_view body) {
  auto rows = db_.query(ctx, sql("update_comment"), {id, accountID, body});
  if (!rows) return fail("updating comment", rows.error());
  // Only ID, Body and the two times are filled in this answer; Author, ReviewedSHA and the rest
  // stay at their defaults.
  core::Comment c{.ID = id, .Body = std::string(body)};
  auto found = rows->scanFirst(c.CreatedAt, c.EditedAt);
  if (!found) return fail("updating comment", found.error());
  if (!*found) return std::optional<core::Comment>();
  return c;
}

Result<bool> CommentStore::deleteComment(const Context& ctx, int64_t id, int64_t accountID) {
  auto rows = db_.query(ctx, sql("delete_comment"), {id, accountID});
  if (!rows) return fail("deleting comment", rows.error());
  // The statement gives back a row for a deletion, so an empty result covers both a missing
  // comment and one by another account.
  return !rows->empty();
}

}  // namespace kelvane::farmer::changes
