// The commit policy: the convention every squash commit's subject (the change's title) must
// follow, as a regular expression with RE2's syntax searched anywhere in the title, and the
// operators' text explaining it to whoever is refused. Kept in the database so that changing it
// needs no restart; an empty pattern, or none saved, checks nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "db/pool.h"

namespace kelvane::farmer::merge {

// "subject does not match the team commit convention": every refusal of the policy wraps it;
// of kind kRefusal.
extern const Error errConvention;

struct CommitPolicy {
  std::string Pattern{};
  std::string Conventions{};
  bool operator==(const CommitPolicy&) const = default;
};

// The saved policy; two empty texts when none was saved. "reading the commit policy: <cause>".
Result<CommitPolicy> commitPolicy(const Context& ctx, db::Querier& db);

// Saves both texts as given. "saving the commit policy: <cause>".
Status saveCommitPolicy(const Context& ctx, db::Querier& db, std::string_view pattern,
                        std::string_view conventions);

// Whether a pattern typed on the settings form compiles: "that pattern is not a regexp: " and
// the compiler's message when it does not. An empty pattern is fine (it turns the check off).
Status checkPattern(std::string_view pattern);

// Nothing when the change's title follows the policy. A refusal wraps errConvention and names
// the change, its subject, the pattern, the conventions and the edit command that fixes it; a
// saved pattern that does not compile is a refusal too. A failure to read the policy is
// returned as it is (it is not a refusal).
Status requireConvention(const Context& ctx, db::Querier& db, const core::Change& change);

}  // namespace kelvane::farmer::merge
