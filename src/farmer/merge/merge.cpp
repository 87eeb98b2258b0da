#include "farmer/merge/merge.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/text.h"
#include "core/changeid.h"
#include "farmer/accounts/audit.h"
#include "farmer/changes/gate.h"
#include "farmer/merge/message.h"
#include "farmer/merge/policy.h"
#include "farmer/merge/squash.h"
#include "farmer/queries.h"
#include "farmer/refusal.h"
#include "farmer/repos/repo_config.h"
#include "log/log.h"

namespace kelvane::farmer::merge {

namespace {

using namespace std::chrono_literals;

// How long the steps after the base branch moved may take; they no longer end with the
// caller's context.
constexpr auto kAfterMoveTimeLimit = 5min;

const std::string kOpen(core::kChangeInProgress);

// A git run's outcome without its output.
Status outcome(const Result<std::string>& r) {
  if (!r) return fail(r.error());
  return {};
}
const std::string kMerged(core::kChangeMerged);

// A resume-only run that found no cut-off merge of the change to finish.
const Error errNoMergeToFinish("no cut-off merge to finish");

// The changes whose merges run now, with how many runs each (tests run several mergers).
std::mutex mergingMu;
std::map<std::pair<std::string, int64_t>, int, std::less<>> merging;  // guarded by mergingMu

// Marks a change as being merged for as long as it lives.
class MergingMark {
 public:
  MergingMark(std::string slug, int64_t num) : key_(std::move(slug), num) {
    std::lock_guard l(mergingMu);
    ++merging[key_];
  }
  ~MergingMark() {
    std::lock_guard l(mergingMu);
    if (--merging[key_] == 0) merging.erase(key_);
  }
  MergingMark(const MergingMark&) = delete;
  MergingMark& operator=(const MergingMark&) = delete;

 private:
  std::pair<std::string, int64_t> key_;
};

// "refs/changes/<num>/merge" to num; 0 for any other ref.
int64_t squashRefNum(std::string_view ref) {
  constexpr std::string_view kPrefix = "refs/changes/", kSuffix = "/merge";
  if (!ref.starts_with(kPrefix) || !ref.ends_with(kSuffix)) return 0;
  std::string_view digits =
      ref.substr(kPrefix.size(), ref.size() - kPrefix.size() - kSuffix.size());
  if (digits.empty() || digits.size() > 18 || digits.front() == '0') return 0;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

const Error errNothingToMerge("nothing to merge", &kRefusal);

Status checkStepName(std::string_view step) {
  if (step.empty() || std::ranges::find(kSteps, step) != std::end(kSteps)) return ok();
  return fail(fmt::format("no merge step {}", quote(step)));
}

bool beingMerged(std::string_view slug, int64_t num) {
  std::lock_guard l(mergingMu);
  return merging.contains(std::pair<std::string, int64_t>(slug, num));
}

std::string pushDuringMergeNote(std::string_view slug, int64_t num) {
  if (!beingMerged(slug, num)) return {};
  return fmt::format(
      "kelvane: {} is being merged as it was checked; this push is not part of the merge\n",
      core::changeID(slug, static_cast<uint64_t>(num)));
}

std::string squashRef(int64_t num) { return fmt::format("refs/changes/{}/merge", num); }
std::string archiveRef(int64_t num) { return fmt::format("refs/changes/{}/head", num); }

// Where a squash commit lands.
struct Merger::Landing {
  std::string base;     // the base branch
  std::string baseRef;  // refs/heads/<base>
  std::string old;      // the base branch's tip before the merge
  std::string head;     // the change's commit that was squashed
  std::string squash;   // the squash commit
  bool github = false;  // the repo backs up to its GitHub mirror
};

Merger::Merger(Deps deps) : d_(deps) {}

Status Merger::hit(std::string_view step) const {
  if (!failpoint_) return {};
  return failpoint_(step);
}

Result<core::Change> Merger::mergeChange(const Context& ctx, const core::Change& asRead,
                                         const std::optional<accounts::Account>& by,
                                         const AuditContext* origin) {
  return run(ctx, asRead, by, origin, false);
}

Result<core::Change> Merger::run(const Context& ctx, const core::Change& asRead,
                                 const std::optional<accounts::Account>& by,
                                 const AuditContext* origin, bool resumeOnly) {
  if (auto s = lock_.lock(ctx); !s) return fail(s.error());
  struct Unlock {
    MergeLock& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{lock_};
  MergingMark marked(asRead.Repo, asRead.Num);
  if (auto s = hit(kStepLocked); !s) return fail(s.error());

  // The caller read the change before waiting for the lock; a merge that held it meanwhile may
  // have merged it (and a change merged twice would be finished again, then rolled back).
  auto fresh = d_.changes.findChange(ctx, asRead.Repo, asRead.Num);
  if (!fresh) return fail(fresh.error());
  if (!*fresh) return fail(fmt::format("{} is gone", asRead.ID));
  const core::Change& change = **fresh;
  const std::string& slug = change.Repo;
  const std::string& id = change.ID;
  auto noBranch = [&] {
    return fail(Error(fmt::format("{} has no branch to merge", id), errNothingToMerge));
  };
  if (change.Status != kOpen) return fail(fmt::format("{} is {}, not open", id, change.Status));
  if (change.Branch.empty()) return noBranch();
  if (auto s = git::checkRef(change.Branch); !s) return fail(s.error());

  Landing l;
  l.base = d_.git.baseBranchFor(slug);
  l.baseRef = "refs/heads/" + l.base;
  repos::RepoPtr repo = d_.registry.repoBySlug(slug);
  l.github = repo && repo->Backup == repos::kBackupGithub;

  // Both tips, and what an earlier run of this merge may have left, in one git run. Every commit
  // the merge goes on with is read here, under the lock, and never again: a push meanwhile is
  // not part of this merge.
  const std::string branchRef = "refs/heads/" + change.Branch;
  auto tips = resolveCommits(ctx, d_.git, slug,
                             {l.baseRef, branchRef, squashRef(change.Num),
                              squashRef(change.Num) + "^", archiveRef(change.Num)});
  if (!tips) return fail(tips.error());
  if (!(*tips)[0]) {
    // revParse says why the base branch names no commit.
    auto again = revParse(ctx, d_.git, slug, l.baseRef);
    if (!again) return fail(again.error());
    (*tips)[0] = *again;
  }
  l.old = *(*tips)[0];

  // This change's squash commit is already the base branch's tip: an earlier run moved the
  // base branch and stopped before recording the merge. Finish that merge; never squash again.
  // The refs say so only if the squash is what this merge would have made of the head it
  // archived, and that head is green.
  const auto& landed = (*tips)[2];
  const auto& landedParent = (*tips)[3];
  const auto& archivedHead = (*tips)[4];
  if (landed && *landed == l.old && landedParent && archivedHead) {
    auto here = landedHere(ctx, change, *landed, *landedParent, *archivedHead);
    if (!here) return fail(here.error());
    if (*here) {
      l.squash = l.old;
      l.old = *landedParent;
      l.head = *archivedHead;
      log::printkv(ctx, "at", "mergeChange", "change", id, "resumed", l.squash);
      return finish(change, l, by, origin);
    }
    log::printkv(ctx, "at", "mergeChange", "change", id, "outcome", "resume_refused", "sha",
                 *landed);
  }
  if (resumeOnly) return fail(errNoMergeToFinish);

  if (!(*tips)[1]) return noBranch();
  l.head = *(*tips)[1];

  if (l.head == l.old) {
    return fail(Error(fmt::format("{} has no commits", id), errNothingToMerge));
  }
  if (change.Title.empty()) return fail(fmt::format("{} has no title; kelvane edit {}", id, id));
  if (auto s = requireConvention(ctx, d_.db, change); !s) return fail(s.error());
  if (auto s = changes::requireGreen(ctx, d_.db, change, l.head); !s) return fail(s.error());
  auto author = changeAuthor(ctx, slug, change.Num);
  if (!author) return fail(author.error());
  auto message = mergeMessage(ctx, d_.git, d_.db, change, *author, l.old, l.head);
  if (!message) return fail(message.error());

  if (auto s = hit(kStepMergeTree); !s) return fail("merging", s.error());
  auto tree = mergedTree(ctx, d_.git, slug, l.old, l.head);
  if (!tree) return fail(tree.error());

  if (auto s = hit(kStepCommitTree); !s) return fail("committing", s.error());
  auto squash =
      commitTree(ctx, d_.git, slug, *tree, l.old, accounts::gitIdentity(*author), *message);
  if (!squash) return fail(squash.error());
  l.squash = *squash;

  if (auto s = hit(kStepBackup); !s) return fail(s.error());
  if (l.github) {
    auto has = hasMirrorRemote(ctx, d_.git, slug);
    if (!has) return fail(has.error());
    if (!*has) {
      return fail(fmt::format(
          "{} backs up to GitHub but its bare repo has no mirror remote; add one, or set the "
          "repo's backup to r2",
          slug));
    }
  } else if (auto s = d_.bundles.uploadMergeBundle(ctx, slug, l.squash, l.old, l.baseRef); !s) {
    return fail(s.error());
  }

  // The reviewed commits are kept, and the squash commit named as this change's, before the
  // base branch moves: a run after a crash past the move finds it there.
  Status archived = hit(kStepArchive);
  if (archived) {
    git::Output out =
        d_.git.gitOutput(ctx, slug, {}, {"update-ref", "--stdin"},
                         fmt::format("update {} {}\nupdate {} {}\n", archiveRef(change.Num), l.head,
                                     squashRef(change.Num), l.squash));
    archived = out.status;
  }
  if (!archived) return fail(fmt::format("archiving {}", id), archived.error());

  Status moved = hit(kStepMoveBase);
  if (moved) {
    moved = outcome(d_.git.runGit(ctx, slug, {"update-ref", l.baseRef, l.squash, l.old}));
  }
  if (!moved) return fail(fmt::format("updating {}", l.base), moved.error());
  return finish(change, l, by, origin);
}

Result<core::Change> Merger::finish(const core::Change& change, const Landing& l,
                                    const std::optional<accounts::Account>& by,
                                    const AuditContext* origin) {
  auto [ctx, stop] = withTimeout(Context::background(), kAfterMoveTimeLimit);
  const std::string& slug = change.Repo;

  if (l.github) {
    Status pushed = hit(kStepPushMirror);
    if (pushed) pushed = pushMirror(ctx, d_.git, slug, l.squash, l.baseRef);
    if (!pushed) {
      moveBack(ctx, change, l, false);
      return fail("pushing mirror", pushed.error());
    }
  }

  auto merged = [&]() -> Result<core::Change> {
    if (Status s = hit(kStepRecord); !s) return fail(s.error());
    return recordMerge(ctx, change, l.squash, l.head);
  }();
  if (!merged) {
    // For a mirrored repo the mirror has the commit by now: it goes back too.
    moveBack(ctx, change, l, l.github);
    return fail(merged.error());
  }

  Status deleted = hit(kStepDeleteBranch);
  if (deleted) {
    if (auto s = git::checkRef(change.Branch); !s) {
      deleted = s;
    } else {
      deleted = outcome(
          d_.git.runGit(ctx, slug, {"update-ref", "-d", "refs/heads/" + change.Branch, l.head}));
    }
  }
  if (!deleted) log::error(ctx, deleted.error(), "deleting merged branch");

  if (Status s = hit(kStepAudit); !s) {
    log::error(ctx, s.error(), "audit");
  } else {
    accounts::record(ctx, d_.db, origin,
                     {.actor = by ? by->actor() : "unknown",
                      .action = "merge",
                      .repo = slug,
                      .change = change.Num});
  }
  log::printkv(ctx, "at", "mergeChange", "change", change.ID, "sha", l.squash);
  return std::move(*merged);
}

void Merger::moveBack(const Context& ctx, const core::Change& change, const Landing& l,
                      bool mirrorToo) {
  auto back = d_.git.runGit(ctx, change.Repo, {"update-ref", l.baseRef, l.old, l.squash});
  if (!back) log::error(ctx, back.error(), "rolling back ", l.base);
  if (!mirrorToo) return;
  if (auto s = pushMirrorBack(ctx, d_.git, change.Repo, l.squash, l.old, l.baseRef); !s) {
    log::error(ctx, s.error(), "rolling back the mirror's ", l.base);
  }
}

Result<bool> Merger::landedHere(const Context& ctx, const core::Change& change,
                                std::string_view squash, std::string_view parent,
                                std::string_view head) {
  auto tree = revParseTree(ctx, d_.git, change.Repo, squash);
  if (!tree) return fail(tree.error());
  auto want = mergedTree(ctx, d_.git, change.Repo, parent, head);
  if (!want) {
    if (is(want.error(), errConflicts)) return false;
    return fail(want.error());
  }
  if (*want != *tree) return false;
  if (auto s = changes::requireGreen(ctx, d_.db, change, head); !s) {
    if (is(s.error(), changes::errNotGreen)) return false;
    return fail(s.error());
  }
  return true;
}

Status Merger::resumeCutOff(const Context& ctx) {
  Status first;
  auto failed = [&](const Error& err, std::string_view what, std::string_view slug) {
    log::error(ctx, err, what, slug);
    if (first) first = fail(err);
  };
  for (const repos::RepoPtr& repo : d_.registry.allRepos()) {
    if (ctx.done()) return ctx.err();
    const std::string& slug = repo->Slug;
    const std::string baseRef = "refs/heads/" + d_.git.baseBranchFor(slug);
    auto base = resolveCommits(ctx, d_.git, slug, {baseRef});
    if (!base) {
      failed(base.error(), "resuming merges of ", slug);
      continue;
    }
    if (!(*base)[0]) continue;  // no history yet
    auto refs = d_.git.runGit(
        ctx, slug,
        {"for-each-ref", "--format=%(refname)", "--points-at", *(*base)[0], "refs/changes/"});
    if (!refs) {
      failed(refs.error(), "resuming merges of ", slug);
      continue;
    }
    for (std::string_view rest = *refs; !rest.empty();) {
      size_t nl = rest.find('\n');
      std::string_view ref = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      int64_t num = squashRefNum(ref);
      if (num == 0) continue;
      auto change = d_.changes.findChange(ctx, slug, num);
      if (!change) {
        failed(change.error(), "resuming merges of ", slug);
        continue;
      }
      // The squash ref of the last merged change stays on the base branch's tip.
      if (!*change || (*change)->Status != kOpen) continue;
      auto merged = run(ctx, **change, std::nullopt, nullptr, true);
      if (merged) {
        log::printkv(ctx, "at", "resumeCutOff", "change", merged->ID, "sha", merged->MergeSHA);
      } else if (is(merged.error(), errNoMergeToFinish)) {
        log::printkv(ctx, "at", "resumeCutOff", "change", (*change)->ID, "outcome",
                     "nothing_to_finish");
      } else {
        failed(merged.error(), "resuming the merge of ", (*change)->ID);
      }
    }
  }
  return first;
}

void Merger::resumeLoop(const Context& ctx, std::chrono::nanoseconds retry) {
  while (!ctx.done()) {
    if (resumeCutOff(ctx)) return;
    if (ctx.waitFor(retry)) return;
  }
}

Result<core::Change> Merger::recordMerge(const Context& ctx, const core::Change& change,
                                         std::string_view commit, std::string_view head) {
  auto marked = changes::markMerged(ctx, d_.db, change.Repo, change.Num, commit, head);
  if (!marked) return fail(marked.error());
  if (!*marked) return fail(fmt::format("{} is no longer open", change.ID));
  core::Change merged = change;
  merged.Status = kMerged;
  merged.MergeSHA = std::string(commit);
  if (!head.empty()) merged.Head = std::string(head);
  if (auto read = d_.changes.findChange(ctx, change.Repo, change.Num); !read) {
    log::error(ctx, read.error(), "reading the merged change");
  } else if (*read) {
    merged = std::move(**read);
  }
  return merged;
}

Result<std::optional<accounts::Account>> Merger::changeAuthor(const Context& ctx,
                                                              std::string_view slug, int64_t num) {
  auto rows = d_.db.query(ctx, sql("fetch_change_author"), {slug, num});
  if (!rows) return fail("reading change author", rows.error());
  accounts::Account a;
  auto found = rows->scanFirst(a.ID, a.Email, a.Name);
  if (!found) return fail("reading change author", found.error());
  if (!*found) return std::optional<accounts::Account>();
  return std::optional<accounts::Account>(std::move(a));
}

}  // namespace kelvane::farmer::merge
