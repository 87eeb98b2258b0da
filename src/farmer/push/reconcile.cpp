/*
 * Finds open changes whose branch tip differs from their recorded head and replays each as a
 * one-update push. A pass lists the open changes grouped by repo, so that git is asked for the
 * branches once per repo, then compares tips with heads and calls receivePush for those that
 * differ. reconcileLoop repeats the pass and sleeps between passes on a condition variable, which
 * wake and the end of the context both signal. The mutex covers that sleep and the woken_ flag,
 * not the pass itself.
 */
#include "farmer/push/reconcile.h"

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "core/changeid.h"
#include "farmer/queries.h"
#include "git/history.h"
#include "log/log.h"

namespace kelvane::farmer::push {

namespace {

constexpr std::string_view kOpen = "in progress";
constexpr std::string_view kHeads = "refs/heads/";

struct OpenChange {
  int64_t num = 0;
  std::string branch, head;
};

// Branch name to tip commit, for every branch of the repo.
Result<std::map<std::string, std::string, std::less<>>> branchTips(const Context& ctx,
                                                                   const git::Git& git,
                                                                   std::string_view slug) {
  auto out = git.runGit(
      ctx, slug, {"for-each-ref", "--format=%(objectname) %(refname)", "--", std::string(kHeads)});
  if (!out) return fail("listing branches", out.error());
  std::map<std::string, std::string, std::less<>> tips;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // substr and this step both allow for a last line without a line feed; the loop then ends with
    // an empty rest.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view ref = line.substr(space + 1);
    if (!ref.starts_with(kHeads)) continue;
    tips.emplace(std::string(ref.substr(kHeads.size())), std::string(line.substr(0, space)));
  }
  return tips;
}

}  // namespace

Result<int> Reconciler::reconcileHeads(const Context& ctx) {
  auto rows = d_.db.query(ctx, sql("fetch_open_change_branches"), {kOpen});
  if (!rows) return fail("listing open changes", rows.error());
  std::map<std::string, std::vector<OpenChange>> byRepo;
  for (const db::Row& r : *rows) {
    std::string repo;
    OpenChange c;
    if (auto st = r.scan(repo, c.num, c.branch, c.head); !st) {
      return fail("listing open changes", st.error());
    }
    byRepo[repo].push_back(std::move(c));
  }

  int handled = 0;
  std::optional<Error> first;
  // The first error is kept and returned after the remaining repos have had their turn; the count
  // of handled changes is then not reported.
  auto failed = [&](const Error& err, std::string_view slug) {
    log::error(ctx, err, "reconcileHeads ", slug);
    if (!first) first = err;
  };
  for (const auto& [slug, changes] : byRepo) {
    if (ctx.done()) return fail(ctx.err().error());
    repos::RepoPtr repo = d_.registry.repoBySlug(slug);
    if (!repo) continue;
    auto tips = branchTips(ctx, d_.git, slug);
    if (!tips) {
      failed(tips.error(), slug);
      continue;
    }
    const std::string base = repo->baseBranch();
    auto baseTip = tips->find(base);
    for (const OpenChange& c : changes) {
      auto tip = tips->find(c.branch);
      // A change on the base branch is left out here because receivePush ignores that branch; it
      // would otherwise be replayed and counted on each pass.
      if (tip == tips->end() || c.branch == base || equalFold(tip->second, c.head)) {
        continue;
      }
      if (c.head.empty()) {
        // A change's branch starts at the base branch's tip: until something is pushed on top
        // of it, there is no head to record.
        if (baseTip == tips->end()) continue;
        // With the base at B, a branch still at B or at an older commit of the base is skipped,
        // and one at C on top of B is handed on.
        auto behind = git::isAncestor(ctx, d_.git, slug, tip->second, baseTip->second);
        if (!behind) {
          failed(behind.error(), slug);
          continue;
        }
        if (*behind) continue;
      }
      log::printkv(ctx, "at", "reconcileHeads", "repo", slug, "change",
                   core::changeID(slug, static_cast<uint64_t>(c.num)), "head", c.head, "tip",
                   tip->second);
      RefUpdate update{.Old = c.head.empty() ? std::string(kZeroSHA) : c.head,
                       .New = tip->second,
                       .Ref = std::string(kHeads) + c.branch};
      // Nobody is waiting on a terminal, so the deadline is now: the checks are queued without a
      // wait for the Checkfiles, and the lines are dropped.
      auto lines = d_.intake.receivePush(ctx, slug, {update}, std::chrono::steady_clock::now());
      if (!lines) {
        failed(lines.error(), slug);
        continue;
      }
      handled++;
    }
  }
  if (first) return fail(*first);
  return handled;
}

void Reconciler::reconcileLoop(const Context& ctx) {
  // Taking the mutex before notifying keeps the signal from falling between the loop's test of
  // ctx.done() and its going to sleep, where it would be lost for a whole period.
  DoneHandle stop = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cond_.notify_all();
  });
  while (!ctx.done()) {
    auto passed = reconcileHeads(ctx);
    // Tested before the error is logged, since a pass cut short by the end of the context also
    // comes back as a failure.
    if (ctx.done()) return;
    if (!passed) log::error(ctx, passed.error(), "reconcile");
    std::chrono::nanoseconds wait = period_;
    // With a period of 60 seconds a failed pass is retried after 5; with a period of 2 it is
    // retried after 2.
    if (!passed) wait = std::min<std::chrono::nanoseconds>(period_, kReconcileRetry);
    std::unique_lock lock(mu_);
    // A wake that arrives during a pass leaves woken_ set, so this returns at once. Several such
    // wakes lead to a single extra pass.
    cond_.wait_for(lock, wait, [&] { return woken_ || ctx.done(); });
    woken_ = false;
  }
}

void Reconciler::wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  cond_.notify_all();
}

}  // namespace kelvane::farmer::push
