#include "farmer/changes/comments.h"

#include <fmt/core.h>

#include <map>

#include "db/errors.h"
#include "farmer/queries.h"
#include "git/reads.h"

namespace kelvane::farmer::changes {

CommentStore::CommentStore(db::Querier& db, const git::Git& git) : db_(db), git_(git) {}

Result<core::Comment> CommentStore::addComment(const Context& ctx, std::string_view slug,
                                               int64_t num, std::optional<int64_t> authorID,
                                               std::string_view reviewedSHA,
                                               const core::Comment& comment) {
  auto rows =
      db_.query(ctx, sql("insert_comment"), {slug, num, authorID, comment.Body, reviewedSHA});
  if (!rows) return fail("inserting comment", rows.error());
  if (rows->empty()) return fail("inserting comment", db::errNoRows);
  const db::Row r = (*rows)[0];
  return core::Comment{.ID = r.int64(0),
                       .Author = comment.Author,
                       .Body = comment.Body,
                       .CreatedAt = r.time(1),
                       .ReviewedSHA = r.text(2)};
}

Result<std::vector<core::Comment>> CommentStore::changeComments(const Context& ctx,
                                                                std::string_view slug, int64_t num,
                                                                std::string_view head) {
  auto rows = db_.query(ctx, sql("fetch_change_comments"), {slug, num});
  if (!rows) return fail("fetching comments", rows.error());
  std::vector<core::Comment> out;
  out.reserve(rows->size());
  for (const db::Row& r : *rows) {
    out.push_back({.ID = r.int64(0),
                   .Author = r.text(1),
                   .Body = r.text(2),
                   .CreatedAt = r.time(3),
                   .EditedAt = r.optTime(4),
                   .ReviewedSHA = r.text(5),
                   .Relation = r.text(6)});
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
    if (c.ReviewedSHA.empty() || c.ReviewedSHA == head) continue;
    if (auto it = memo.find(c.ReviewedSHA); it != memo.end()) {
      c.Relation = it->second;
      continue;
    }
    std::string relation;
    auto ancestor = git_.isAncestor(ctx, slug, c.ReviewedSHA, head);
    if (ancestor && *ancestor) {
      if (auto n = git::countCommits(ctx, git_, slug, c.ReviewedSHA, head)) {
        relation = fmt::format("on {}, {} {} before head", c.ReviewedSHA.substr(0, 8), *n,
                               *n == "1" ? "commit" : "commits");
      }
    }
    memo[c.ReviewedSHA] = relation;
    c.Relation = std::move(relation);
  }
}

Result<std::optional<StoredComment>> CommentStore::findComment(const Context& ctx, int64_t id) {
  auto rows = db_.query(ctx, sql("fetch_comment"), {id});
  if (!rows) return fail("fetching comment", rows.error());
  if (rows->empty()) return std::optional<StoredComment>();
  const db::Row r = (*rows)[0];
  return StoredComment{.Repo = r.text(0),
                       .Num = r.int64(1),
                       .AuthorID = r.optInt64(2),
                       .Author = r.text(3),
                       .Body = r.text(4),
                       .CreatedAt = r.time(5),
                       .EditedAt = r.optTime(6),
                       .Status = r.text(7),
                       .ReviewedSHA = r.text(8)};
}

Result<std::optional<core::Comment>> CommentStore::updateComment(const Context& ctx, int64_t id,
                                                                 int64_t accountID,
                                                                 std::string_view body) {
  auto rows = db_.query(ctx, sql("update_comment"), {id, accountID, body});
  if (!rows) return fail("updating comment", rows.error());
  if (rows->empty()) return std::optional<core::Comment>();
  const db::Row r = (*rows)[0];
  return core::Comment{
      .ID = id, .Body = std::string(body), .CreatedAt = r.time(0), .EditedAt = r.optTime(1)};
}

Result<bool> CommentStore::deleteComment(const Context& ctx, int64_t id, int64_t accountID) {
  auto rows = db_.query(ctx, sql("delete_comment"), {id, accountID});
  if (!rows) return fail("deleting comment", rows.error());
  return !rows->empty();
}

}  // namespace kelvane::farmer::changes
