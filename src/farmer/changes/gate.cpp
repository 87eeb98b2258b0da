/*
 * Decides whether a commit's checks allow a merge. readHeadChecks compares the recorded
 * expectation with the checks found and reduces them to one state; requireGreen turns every state
 * but green into a refusal that says why. Both only read, through the handle they are given.
 */
#include "farmer/changes/gate.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "farmer/jobs/expectation.h"
#include "farmer/jobs/runs_read.h"
#include "farmer/refusal.h"

namespace kelvane::farmer::changes {

const Error errNotGreen("checks are not green", &kRefusal);

namespace {

Error refusal(std::string_view detail) {
  // Wrapping errNotGreen keeps its kind on the new error, while the text gains the detail.
  return Error(fmt::format("{}: {}", errNotGreen.message(), detail), errNotGreen);
}

}  // namespace

Result<HeadChecks> readHeadChecks(const Context& ctx, db::Querier& db, std::string_view slug,
                                  std::string_view commit) {
  auto exp = jobs::checkExpectation(ctx, db, slug, commit);
  if (!exp) return fail(exp.error());
  HeadChecks h;
  // This test must come before the count: until an expectation is recorded, a count of 0 does not
  // mean that no checks are due.
  if (!exp->recorded) {
    h.State = core::kHeadUnread;
    return h;
  }
  if (exp->count == 0) {
    h.State = core::kHeadGreen;
    return h;
  }
  auto checks = jobs::commitJobs(ctx, db, slug, commit, exp->count);
  if (!checks) return fail(checks.error());
  h.Expected = exp->count;
  h.Found = static_cast<int64_t>(checks->size());
  for (const core::Check& c : *checks) {
    // Any verdict other than these two counts as passed.
    std::string_view v = c.verdict();
    if (v == "fail") h.Failed.push_back(c.fullName());
    if (v == "pending") h.Pending.push_back(c.fullName());
  }
  std::sort(h.Failed.begin(), h.Failed.end());
  std::sort(h.Pending.begin(), h.Pending.end());
  // Missing or failed checks outrank pending ones: with Expected 3, Found 2 and both still
  // running, the state is failed, not pending.
  if (h.Found < h.Expected || !h.Failed.empty()) {
    h.State = core::kHeadFailed;
  } else if (!h.Pending.empty()) {
    h.State = core::kHeadPending;
  } else {
    h.State = core::kHeadGreen;
  }
  return h;
}

Status requireGreen(const Context& ctx, db::Querier& db, const core::Change& change,
                    std::string_view commit) {
  auto h = readHeadChecks(ctx, db, change.Repo, commit);
  if (!h) return fail(h.error());
  if (h->State == core::kHeadGreen) return {};
  if (h->State == core::kHeadUnread) {
    return fail(refusal(
        fmt::format("{} has not had the Checkfiles for {} read yet; wait for its checks to appear",
                    change.ID, commit.substr(0, 8))));
  }
  if (h->State == core::kHeadPending) {
    return fail(
        refusal(fmt::format("{} is still running {}", change.ID, fmt::join(h->Pending, ", "))));
  }
  // Missing checks are reported ahead of failed ones: with 2 of 3 found and one of them failed,
  // the message gives the counts and leaves out the failed name.
  if (h->Found < h->Expected) {
    return fail(refusal(fmt::format("{} expects {} checks and has {}; retry them", change.ID,
                                    h->Expected, h->Found)));
  }
  return fail(refusal(fmt::format("{} failed on {}", change.ID, fmt::join(h->Failed, ", "))));
}

}  // namespace kelvane::farmer::changes
