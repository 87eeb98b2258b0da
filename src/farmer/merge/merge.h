// The squash merge: an open, green change lands on its repo's base branch as one new commit
// that the farmer writes itself: the tree of git's three-way merge of the base branch and the
// change's branch, the base branch's tip as its only parent, the change's title and body with
// trailers as its message, the change's author as author and the system as committer.
//
// The order of the steps is the design: every refusal comes before anything is written, the
// backup (a bundle in object storage, or for a repo mirrored to GitHub, the check that it has
// its mirror remote) before the base branch moves, and the two steps after the move that can
// fail (the mirror push and recording the merge) move the base branch back when they do. A
// merge that failed can be run again; one that was cut off after the base branch moved (the
// farmer died) is finished by running it again, or by the farmer itself when it starts, which
// records the squash commit already there instead of writing a second one. Such a resume trusts
// nothing a push could have written: the marks it reads are refs that the hooks refuse to take
// from pushes, and it records only after checking that the base branch's tip is this change's
// squash of the green head its merge archived.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "db/pool.h"
#include "farmer/accounts/accounts.h"
#include "farmer/backups/bundles.h"
#include "farmer/changes/change_store.h"
#include "farmer/merge/merge_lock.h"
#include "farmer/repos/registry.h"
#include "farmer/wrappers.h"
#include "git/git.h"

namespace kelvane::farmer::merge {

// The steps of a merge as a failpoint sees them, in their order. A failpoint is called as each
// of them begins (push-mirror only for a repo mirrored to GitHub).
inline constexpr std::string_view kStepLocked = "locked";  // the lock is held, nothing checked
inline constexpr std::string_view kStepMergeTree = "merge-tree";
inline constexpr std::string_view kStepCommitTree = "commit-tree";
inline constexpr std::string_view kStepBackup = "backup";
inline constexpr std::string_view kStepArchive = "archive";
inline constexpr std::string_view kStepMoveBase = "move-base";
inline constexpr std::string_view kStepPushMirror = "push-mirror";
inline constexpr std::string_view kStepRecord = "record";
inline constexpr std::string_view kStepDeleteBranch = "delete-branch";
inline constexpr std::string_view kStepAudit = "audit";
inline constexpr std::string_view kSteps[] = {
    kStepLocked,   kStepMergeTree,  kStepCommitTree, kStepBackup,       kStepArchive,
    kStepMoveBase, kStepPushMirror, kStepRecord,     kStepDeleteBranch, kStepAudit};

// Ok when step is empty or one of kSteps; otherwise an error naming it ("no merge step \"push\""),
// so that a pause asked for at a step that does not exist stops the farmer at start instead of
// never pausing.
Status checkStepName(std::string_view step);

// Called with a step's name as it begins; an error it returns is that step's failure, handled
// as the step's own (a failure after the base branch moved moves it back). It may also block,
// to hold a merge at a step. For tests, and for drills that stop a farmer at a step.
using Failpoint = std::function<Status(std::string_view step)>;

// What a refusal of a change that has nothing to land wraps (its branch is gone, or it has no
// commits of its own): the client's mistake, not the farmer's failure, so of kind
// kRefusal.
extern const Error errNothingToMerge;

// Whether this process is merging the change right now, from the moment its merge holds the
// lock until it ends. A push to the change's branch meanwhile is not part of the merge, which
// squashes and records the head it read under the lock.
bool beingMerged(std::string_view slug, int64_t num);
// The line that tells the pusher so, newline-terminated, or nothing when the change is not
// being merged.
std::string pushDuringMergeNote(std::string_view slug, int64_t num);

// The ref that names the squash commit of change num from the moment it is written until the
// base branch moves; kept afterwards.
std::string squashRef(int64_t num);
// The ref that keeps the commits a change's merge squashed, after its branch is gone.
std::string archiveRef(int64_t num);

class Merger {
 public:
  struct Deps {
    db::Querier& db;
    const repos::Registry& registry;  // each repo's backup
    const git::Git& git;              // each repo's base branch, and git in its bare repository
    changes::ChangeStore& changes;    // the change read back once merged
    const backups::Bundles& bundles;  // the merge bundle
  };
  explicit Merger(Deps deps);

  // Merges the change (as the caller read it) for the account (none: unknown), under the
  // merge lock; origin is where the request came from, for the audit trail (null outside a
  // request). The merged change, or the error of the step that failed: a refusal (not open, no
  // branch, no commits, no title, errConvention, errNotGreen, errConflicts, no mirror remote)
  // writes nothing. Those the caller can mend by changing the change (errNothingToMerge,
  // errConvention, changes::errNotGreen, errConflicts) are of kind kRefusal; every
  // other error, including the refusals of a change that is not open or has no title, is not. Once
  // the base branch has moved, the merge goes on even if the caller's context ends, so that a
  // client leaving cannot cut it off half-way.
  Result<core::Change> mergeChange(const Context& ctx, const core::Change& change,
                                   const std::optional<accounts::Account>& by,
                                   const AuditContext* origin = nullptr);

  // Finishes every merge cut off after it moved a base branch (the farmer died before recording
  // it): for each repo, an open change whose squash ref is the base branch's tip and passes the
  // resume's checks is recorded merged, its mirror pushed and its branch deleted, under the
  // merge lock. The first failure that running it again could mend (the database away, say),
  // after trying every repo.
  Status resumeCutOff(const Context& ctx);
  // resumeCutOff until one run of it succeeds, waiting retry after each failure, or until ctx
  // ends. Started with the farmer.
  void resumeLoop(const Context& ctx, std::chrono::nanoseconds retry);

  // The account that created the change, or none. "reading change author: <cause>".
  Result<std::optional<accounts::Account>> changeAuthor(const Context& ctx, std::string_view slug,
                                                        int64_t num);

  // Marks the change merged with commit through the change store, only while it is open (head,
  // when given, becomes its head: the commit the merge squashed), and reads it back. A change
  // no longer open: "<ID> is no longer open"; a failed write: "recording merge: <cause>". Once
  // written the merge stands: a failed read back is logged, and the answer is the change as the
  // merge made it.
  Result<core::Change> recordMerge(const Context& ctx, const core::Change& change,
                                   std::string_view commit, std::string_view head = {});

  MergeLock& lock() { return lock_; }
  // Set before merges run.
  void setFailpoint(Failpoint fp) { failpoint_ = std::move(fp); }

 private:
  struct Landing;
  Status hit(std::string_view step) const;
  // resumeOnly: finish a cut-off merge or refuse with errNoMergeToFinish, never start one.
  Result<core::Change> run(const Context& ctx, const core::Change& asRead,
                           const std::optional<accounts::Account>& by, const AuditContext* origin,
                           bool resumeOnly);
  // Whether squash, the base branch's tip, is this change's squash of head onto parent: its
  // tree is git's merge of the two, and head's checks are green. Failures to ask are errors.
  Result<bool> landedHere(const Context& ctx, const core::Change& change, std::string_view squash,
                          std::string_view parent, std::string_view head);
  // Steps from the mirror push on, for a squash commit that is on the base branch.
  Result<core::Change> finish(const core::Change& change, const Landing& l,
                              const std::optional<accounts::Account>& by,
                              const AuditContext* origin);
  void moveBack(const Context& ctx, const core::Change& change, const Landing& l, bool mirrorToo);

  Deps d_;
  MergeLock lock_;
  Failpoint failpoint_;
};

}  // namespace kelvane::farmer::merge
