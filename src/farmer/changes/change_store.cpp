/*
 * Keeps change rows and their git branches in step. createChange and setChangeHead touch both
 * sides, so each holds a transaction open across its git call and commits only once git has
 * answered. The other methods need no transaction of their own, and createChange and updateChange
 * finish by rereading the row through findChange. markMerged stands outside the class and runs on
 * the handle its caller passes in.
 */
#include "farmer/changes/change_store.h"

#include <fmt/core.h>

#include "base/text.h"
#include "core/changeid.h"
#include "farmer/queries.h"
#include "git/reads.h"

namespace kelvane::farmer::changes {

namespace {

const std::string kOpen(core::kChangeInProgress);
const std::string kMerged(core::kChangeMerged);

}  // namespace

ChangeStore::ChangeStore(db::Pool& db, const git::Git& git) : db_(db), git_(git) {}

Result<core::Change> ChangeStore::createChange(const Context& ctx, std::string_view slug,
                                               std::optional<int64_t> authorID) {
  auto tx = db_.begin(ctx);
  if (!tx) return fail("allocating change num", tx.error());
  auto seq = tx->query(ctx, sql("increment_change_seq"), {slug});
  if (!seq) return fail("allocating change num", seq.error());
  int64_t num = 0;
  auto found = seq->scanFirst(num);
  if (!found) return fail("allocating change num", found.error());
  // The counter statement gives a row only for a repo it knows, so an empty answer is reported as
  // an unknown repo, apart from a failed query.
  if (!*found) return fail(fmt::format("allocating change num: unknown repo {}", quote(slug)));
  const std::string id = core::changeID(slug, static_cast<uint64_t>(num));

  auto ins = tx->query(ctx, sql("insert_change"), {slug, num, id, authorID, kOpen});
  if (!ins) return fail("inserting change", ins.error());

  // Git runs before the commit, so a failure here leaves the row uncommitted and no change refers
  // to a branch that was not made. Without an old value, update-ref also moves a branch that
  // already exists, so one left by a failed commit is set to the base tip again when its number is
  // reused.
  auto ref = git_.runGit(
      ctx, slug, {"update-ref", "refs/heads/" + id, "refs/heads/" + git_.baseBranchFor(slug)});
  if (!ref) return fail(fmt::format("creating branch {}", id), ref.error());

  if (auto s = tx->commit(ctx); !s) return fail(s.error());
  // The change is already committed, so an error from here on does not undo it. The reread runs
  // outside the transaction, and the row can have been deleted in between.
  auto made = findChange(ctx, slug, num);
  if (!made) return fail(made.error());
  if (!*made) return fail(fmt::format("change {} is gone", id));
  return std::move(**made);
}

Result<std::optional<core::Change>> ChangeStore::findChange(const Context& ctx,
                                                            std::string_view slug, int64_t num) {
  auto rows = db_.query(ctx, sql("fetch_change"), {slug, num});
  if (!rows) return fail("fetching change", rows.error());
  // Repo, Num and ID are filled from the arguments, since the row does not carry them; they mean
  // something only once scanFirst has found a row.
  core::Change c{.Repo = std::string(slug),
                 .Num = num,
                 .ID = core::changeID(slug, static_cast<uint64_t>(num))};
  auto found = rows->scanFirst(c.Title, c.Body, c.Branch, c.Head, c.MergeSHA, c.Status, c.Author,
                               c.CreatedAt, c.UpdatedAt, c.AuthorIsService);
  if (!found) return fail("fetching change", found.error());
  if (!*found) return std::optional<core::Change>();
  return c;
}

Result<std::vector<core::Change>> ChangeStore::listChanges(const Context& ctx,
                                                           std::string_view slug,
                                                           std::string_view status, int64_t limit) {
  auto rows = db_.query(ctx, sql("fetch_changes"), {slug, status, limit});
  if (!rows) return fail("listing changes", rows.error());
  std::vector<core::Change> out;
  out.reserve(rows->size());
  for (const db::Row& r : *rows) {
    core::Change c;
    // Columns are matched by position, so this order must follow the select list of fetch_changes.
    // Body and the other fields not named here keep their defaults.
    if (auto st = r.scan(c.Repo, c.Num, c.Title, c.Branch, c.Head, c.Status, c.Author, c.UpdatedAt,
                         c.AuthorIsService);
        !st) {
      return fail("listing changes", st.error());
    }
    c.ID = core::changeID(c.Repo, static_cast<uint64_t>(c.Num));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::optional<core::Change>> ChangeStore::updateChange(const Context& ctx,
                                                              std::string_view slug, int64_t num,
                                                              const ChangePatch& patch) {
  // Whether the statement matched a row is not looked at; the reread below tells the caller what
  // the change is now, or that there is none. Absent patch fields are passed on as empty
  // optionals, for the statement to leave alone.
  auto r = db_.query(ctx, sql("update_change"), {slug, num, patch.Title, patch.Body, patch.Status});
  if (!r) return fail("updating change", r.error());
  return findChange(ctx, slug, num);
}

Result<HeadMove> ChangeStore::setChangeHead(const Context& ctx, std::string_view slug,
                                            std::string_view branch, std::string_view commit) {
  // The statement locks the change's row until the transaction ends, so the branch's tip read
  // below cannot be overtaken by another report for the same change.
  auto tx = db_.begin(ctx);
  if (!tx) return fail("setting change head", tx.error());
  auto rows = tx->query(ctx, sql("update_change_head"), {slug, branch, commit, kOpen});
  if (!rows) return fail("setting change head", rows.error());
  HeadMove move;
  auto found = rows->scanFirst(move.num, move.first);
  if (!found) return fail("setting change head", found.error());
  // No open change follows the branch, so there is nothing to commit and num stays 0.
  if (!*found) return HeadMove{};
  auto tip = git::branchTip(ctx, git_, slug, branch);
  if (!tip) return fail("setting change head", tip.error());
  // The update is undone unless commit is still the tip. Say A and then B were pushed and A's
  // report is handled last: the row is set to A, the tip reads B, and the rollback puts B back. A
  // branch that no longer exists counts as stale too, and equalFold lets the hash differ in letter
  // case.
  if (!*tip || !equalFold(**tip, commit)) {
    if (auto s = tx->rollback(ctx); !s) return fail("setting change head", s.error());
    return HeadMove{.num = move.num, .stale = true};
  }
  if (auto s = tx->commit(ctx); !s) return fail("setting change head", s.error());
  return move;
}

Status ChangeStore::titleChangeFromCommit(const Context& ctx, std::string_view slug, int64_t num,
                                          std::string_view title, std::string_view body,
                                          std::string_view head) {
  // A statement that matches no row, because the head has moved on, also ends in success: the
  // status reports only a failed query.
  auto r = db_.query(ctx, sql("update_change_title_from_commit"), {slug, num, title, body, head});
  if (!r) return fail("titling change", r.error());
  return {};
}

Result<bool> markMerged(const Context& ctx, db::Querier& db, std::string_view slug, int64_t num,
                        std::string_view mergeSHA, std::string_view head) {
  // The two statements differ in whether the head is written; an empty head picks the one that
  // leaves the stored head alone.
  auto rows = head.empty() ? db.query(ctx, sql("update_change_merged"),
                                      {slug, num, mergeSHA, kMerged, kOpen})
                           : db.query(ctx, sql("update_change_merged_head"),
                                      {slug, num, mergeSHA, kMerged, kOpen, head});
  if (!rows) return fail("recording merge", rows.error());
  return !rows->empty();
}

}  // namespace kelvane::farmer::changes
