/*
 * Answers whether an open change merges cleanly by first finding the base branch's current tip,
 * then looking for an answer remembered for that exact tip and head, and running git's merge only
 * when there is none. Each change has one entry in a map, tied to a place in a recency list, and
 * one mutex guards both. Tip readings have their own locks, and no lock is held while git runs, so
 * a slow repo does not hold up recalled answers.
 */
#include "farmer/merge/conflicts.h"

#include <chrono>

#include "base/subprocess.h"
#include "base/text.h"
#include "farmer/merge/squash.h"
#include "git/ref_files.h"

namespace kelvane::farmer::merge {

namespace {

using namespace std::chrono_literals;

// A reading shared by several questions runs on its own clock, not the context of whichever
// question started it.
constexpr auto kSharedReadLimit = 1min;

}  // namespace

Result<std::vector<std::string>> conflictPaths(const Context& ctx, const git::Git& git,
                                               std::string_view slug, std::string_view base,
                                               std::string_view head) {
  for (std::string_view r : {base, head}) {
    if (auto s = git::checkRef(r); !s) return fail(s.error());
  }
  git::Output out = git.gitOutput(
      ctx, slug, {},
      {"merge-tree", "--write-tree", "--name-only", std::string(base), std::string(head)});
  if (out.ok()) return std::vector<std::string>();
  if (exitCodeOf(out.status.error()) != 1) return fail(out.status.error());
  // git also leaves with 1 when it cannot read a side: a conflicted merge starts with the tree.
  std::string_view treeID = std::string_view(out.text).substr(0, out.text.find('\n'));
  // A shorter or non-hex first line is an error message, so the original failure is returned
  // instead of its words being read as paths.
  if (treeID.size() < 40 ||
      treeID.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return fail(out.status.error());
  }
  // The tree's id, the conflicting paths, a blank line, then git's messages.
  std::vector<std::string> paths;
  std::string_view text = out.text;
  bool first = true;
  // With "<tree>\na.txt\nb.txt\n\nAuto-merging a.txt\n" the first pass skips the tree, the next
  // two collect a.txt and b.txt, and the empty line ends the loop before the messages.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;
    std::string_view path = trimSpace(line);
    if (!path.empty()) paths.emplace_back(path);
  }
  return paths;
}

// A capacity of 0 becomes 1, since evicting from an empty memo would take the back of an empty
// list.
Conflicts::Conflicts(const git::Git& git, size_t capacity)
    : git_(git), capacity_(capacity == 0 ? 1 : capacity) {}

Result<std::optional<core::Conflict>> Conflicts::changeConflicts(const Context& ctx,
                                                                 const core::Change& change) {
  if (change.Status != core::kChangeInProgress || change.Head.empty()) {
    forget(change.ID);
    return std::optional<core::Conflict>();
  }
  const std::string branch = git_.baseBranchFor(change.Repo);
  auto base = baseTip(ctx, change.Repo, "refs/heads/" + branch);
  if (!base) return fail(base.error());
  if (auto known = recalledConflict(change.ID, *base, change.Head)) return std::move(*known);

  // The merge gets the commit just read, not the branch name, so the answer belongs to the
  // remembered pair even if the branch moves meanwhile.
  auto paths = conflictPaths(ctx, git_, change.Repo, *base, change.Head);
  if (!paths) return fail(paths.error());
  std::optional<core::Conflict> answer;
  if (!paths->empty()) {
    core::Conflict c{.Base = branch};
    // With 13 conflicting paths, 10 are listed and More is 3; with 7, all are listed and More is
    // 0.
    size_t n = std::min(paths->size(), kConflictPaths);
    c.Paths.assign(std::make_move_iterator(paths->begin()),
                   std::make_move_iterator(paths->begin() + n));
    c.More = static_cast<int64_t>(paths->size() - n);
    answer = std::move(c);
  }
  // A clean merge is remembered too, as an empty answer; failures have returned above, so the next
  // question tries again.
  rememberConflict(change.ID, *base, change.Head, answer);
  return answer;
}

std::optional<std::optional<core::Conflict>> Conflicts::recalledConflict(std::string_view changeID,
                                                                         std::string_view base,
                                                                         std::string_view head) {
  std::lock_guard l(memoMu_);
  auto it = memo_.find(std::string(changeID));
  if (it == memo_.end() || it->second.base != base || it->second.head != head) return std::nullopt;
  // Splicing moves the node without invalidating the iterator kept in the entry.
  uses_.splice(uses_.begin(), uses_, it->second.use);
  return it->second.conflict;
}

void Conflicts::rememberConflict(std::string_view changeID, std::string_view base,
                                 std::string_view head, std::optional<core::Conflict> conflict) {
  std::lock_guard l(memoMu_);
  std::string key(changeID);
  auto it = memo_.find(key);
  if (it != memo_.end()) {
    uses_.splice(uses_.begin(), uses_, it->second.use);
    it->second.base = base;
    it->second.head = head;
    it->second.conflict = std::move(conflict);
    return;
  }
  if (memo_.size() >= capacity_) {
    // The map entry goes first, because its key is read from the list node that is removed next.
    memo_.erase(uses_.back());
    uses_.pop_back();
  }
  uses_.push_front(key);
  memo_.emplace(std::move(key), ConflictAnswer{std::string(base), std::string(head),
                                               std::move(conflict), uses_.begin()});
}

void Conflicts::forget(std::string_view changeID) {
  std::lock_guard l(memoMu_);
  auto it = memo_.find(std::string(changeID));
  if (it == memo_.end()) return;
  uses_.erase(it->second.use);
  memo_.erase(it);
}

size_t Conflicts::remembered() const {
  std::lock_guard l(memoMu_);
  return memo_.size();
}

Result<std::string> Conflicts::baseTip(const Context& ctx, std::string_view slug,
                                       std::string_view ref) {
  // Most often the ref file answers; git is asked only when it cannot.
  if (core::isSlugText(slug)) {
    if (auto tip = git::readRefFile(git_.bareRepoDir(slug), ref)) return std::move(*tip);
  }
  // The pointer stays usable after readsMu_ is released: entries are held by unique_ptr and are
  // not erased.
  TipReads* reads;
  {
    std::lock_guard l(readsMu_);
    std::string key = std::string(slug) + " " + std::string(ref);
    auto it = reads_.find(key);
    if (it == reads_.end()) it = reads_.emplace(key, std::make_unique<TipReads>()).first;
    reads = it->second.get();
  }
  // Registered before reads->mu is taken, and destroyed after it is released: the callback
  // takes it.
  DoneHandle wake = ctx.onDone([reads] {
    // Taking the lock keeps the notification from falling between a waiter's check of its context
    // and its wait.
    std::lock_guard l(reads->mu);
    reads->done.notify_all();
  });
  std::unique_lock l(reads->mu);
  // The first reading that starts from now on.
  const uint64_t wanted = reads->started + 1;
  for (;;) {
    // If reading 4 is running on arrival, wanted is 5: the end of reading 4 is not enough, as it
    // may have seen an older tip. The first waiter to wake then runs reading 5, and the others
    // take its result.
    if (reads->finished >= wanted) return reads->last;
    if (ctx.done()) return fail(ctx.err().error());
    if (!reads->running) break;
    reads->done.wait(l);
  }
  reads->running = true;
  reads->started = wanted;
  // Released during the git run so that later questions can register and wait for the next
  // reading.
  l.unlock();
  auto [readCtx, stop] = withTimeout(Context::background(), kSharedReadLimit);
  Result<std::string> tip = revParse(readCtx, git_, slug, ref);
  l.lock();
  // A failed reading is stored as well, so those waiting for it get the same error.
  reads->last = tip;
  reads->finished = wanted;
  reads->running = false;
  reads->done.notify_all();
  return tip;
}

}  // namespace kelvane::farmer::merge
