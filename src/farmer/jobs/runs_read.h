// Reading checks and runs: a commit's checks with their latest outcome, a run found by its
// number (the check page's address), its stored output, and whether a commit is a change's
// head. What the check page, retry, the change page, the API and the green gate read.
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

namespace kelvane::farmer::jobs {

// What findRun knows about one run number.
struct RunLookup {
  int64_t ID = 0;
  core::Job Job{};
  bool Live = false;       // queued or running: a job row holds it
  bool Done = false;       // it has a result
  bool HasOutput = false;  // stored output exists for it
  bool operator==(const RunLookup&) const = default;
};

// The commit's checks, one per (dir, name): the newest of its results and its queued runs (a
// queued run reads pending, "running", 0 ms), sorted by dir then name, at most limit of them.
Result<std::vector<core::Check>> commitJobs(const Context& ctx, db::Querier& db,
                                            std::string_view repo, std::string_view sha,
                                            int64_t limit);

// The run with that number: finished (a result holds it), else queued, else a result recorded
// before runs were numbered whose own id it is. None when no run has the number, however
// large or negative it is.
Result<std::optional<RunLookup>> findRun(const Context& ctx, db::Querier& db, int64_t number);

// The stored output of a finished run, or none when it has none (none yet, none at all, or
// pruned after 30 days).
Result<std::optional<std::string>> runOutput(const Context& ctx, db::Querier& db, int64_t number);

// Whether an open change has this commit as its head.
Result<bool> shaIsCurrentHead(const Context& ctx, db::Querier& db, std::string_view repo,
                              std::string_view sha);

// The change ID of the most recently updated change (of any status) whose head is this
// commit; "" when none.
Result<std::string> changeIDForSHA(const Context& ctx, db::Querier& db, std::string_view repo,
                                   std::string_view sha);

}  // namespace kelvane::farmer::jobs
