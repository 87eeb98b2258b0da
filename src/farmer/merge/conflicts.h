// Conflict detection: which files of an open change conflict with its repo's base branch, by
// the same three-way merge the squash merge does, remembered until either side moves (the
// change page asks on every refresh). Questions that arrive together share one reading of the
// base branch's tip.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "git/git.h"

namespace kelvane::farmer::merge {

// At most this many paths are listed; the rest are counted.
inline constexpr size_t kConflictPaths = 10;

// The conflicting paths of git's three-way merge of base and head, in git's order; none when
// it merges cleanly.
Result<std::vector<std::string>> conflictPaths(const Context& ctx, const git::Git& git,
                                               std::string_view slug, std::string_view base,
                                               std::string_view head);

class Conflicts {
 public:
  // capacity: how many answers are remembered at most; the least recently used goes first.
  explicit Conflicts(const git::Git& git, size_t capacity = 10000);

  // The change's conflicts with the base branch, or none: also none, without running git, for
  // a change that is not open or has no head (and what was remembered for it is forgotten).
  Result<std::optional<core::Conflict>> changeConflicts(const Context& ctx,
                                                        const core::Change& change);

  // The answer remembered for exactly this base tip and head, if there is one (the answer
  // itself may be none).
  std::optional<std::optional<core::Conflict>> recalledConflict(std::string_view changeID,
                                                                std::string_view base,
                                                                std::string_view head);
  // Remembers the answer for the change, replacing what was remembered for it.
  void rememberConflict(std::string_view changeID, std::string_view base, std::string_view head,
                        std::optional<core::Conflict> conflict);
  void forget(std::string_view changeID);
  // How many answers are remembered.
  size_t remembered() const;

 private:
  // One answer.
  struct ConflictAnswer {
    std::string base;
    std::string head;
    std::optional<core::Conflict> conflict;
    std::list<std::string>::iterator use;  // its place in uses_
  };
  // The readings of one ref's tip: a question waits for the first reading that begins after
  // it arrived, so that one reading serves every question that came while another ran.
  struct TipReads {
    std::mutex mu;  // guards the rest
    std::condition_variable done;
    uint64_t started = 0;
    uint64_t finished = 0;
    bool running = false;
    Result<std::string> last;
  };
  Result<std::string> baseTip(const Context& ctx, std::string_view slug, std::string_view ref);

  const git::Git& git_;
  const size_t capacity_;

  mutable std::mutex memoMu_;  // guards memo_ and uses_
  std::unordered_map<std::string, ConflictAnswer> memo_;
  std::list<std::string> uses_;  // change IDs, most recently used first

  std::mutex readsMu_;  // guards reads_ (the map; each entry has its own lock)
  std::map<std::string, std::unique_ptr<TipReads>, std::less<>> reads_;
};

}  // namespace kelvane::farmer::merge
