/*
 * Reads, saves and applies the commit policy. requireConvention reads it from the database on
 * every call, so a saved change counts from the next check on, and it shares one cached compiled
 * pattern with checkPattern. Refusals wrap errConvention, while database failures do not, which
 * lets a caller tell them apart.
 */
#include "farmer/merge/policy.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <memory>
#include <mutex>

#include "farmer/queries.h"
#include "farmer/refusal.h"

namespace kelvane::farmer::merge {

const Error errConvention("subject does not match the team commit convention", &kRefusal);

namespace {

// The last pattern compiled, kept while the policy stays the same, so that a merge does not
// compile it again.
class PatternCache {
 public:
  // A pattern that fails to compile is cached and returned too, so callers must ask ok() before
  // matching. The shared pointer keeps a caller's pattern alive when another thread replaces last_
  // meanwhile.
  std::shared_ptr<const RE2> compile(std::string_view pattern) {
    std::lock_guard lock(mu_);
    if (!last_ || last_->pattern() != pattern) {
      RE2::Options opts;
      // Callers report the compile error themselves through error(), so RE2 need not log it as
      // well.
      opts.set_log_errors(false);
      last_ = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    }
    return last_;
  }

 private:
  std::mutex mu_;  // guards last_
  std::shared_ptr<const RE2> last_;
};

PatternCache& patterns() {
  static PatternCache cache;
  return cache;
}

}  // namespace

Result<CommitPolicy> commitPolicy(const Context& ctx, db::Querier& db) {
  auto rows = db.query(ctx, sql("fetch_commit_policy"));
  if (!rows) return fail("reading the commit policy", rows.error());
  CommitPolicy p;
  // Only a failed scan is an error; when no policy was saved, both texts stay empty.
  auto found = rows->scanFirst(p.Pattern, p.Conventions);
  if (!found) return fail("reading the commit policy", found.error());
  return p;
}

// Does not compile the pattern; a caller that wants a bad one refused must ask checkPattern first.
Status saveCommitPolicy(const Context& ctx, db::Querier& db, std::string_view pattern,
                        std::string_view conventions) {
  auto r =
      db.query(ctx, sql("upsert_commit_policy"), {std::string(pattern), std::string(conventions)});
  if (!r) return fail("saving the commit policy", r.error());
  return {};
}

Status checkPattern(std::string_view pattern) {
  if (pattern.empty()) return {};
  auto re = patterns().compile(pattern);
  if (!re->ok()) return fail("that pattern is not a regexp: " + re->error());
  return {};
}

Status requireConvention(const Context& ctx, db::Querier& db, const core::Change& change) {
  auto policy = commitPolicy(ctx, db);
  if (!policy) return fail(policy.error());
  if (policy->Pattern.empty()) return {};
  auto re = patterns().compile(policy->Pattern);
  // A broken pattern refuses every title instead of letting all of them through.
  if (!re->ok()) {
    return fail(Error(fmt::format("{}: the pattern on /settings does not compile: {}",
                                  errConvention.message(), re->error()),
                      errConvention));
  }
  // A partial match is enough: "fix" accepts the title "prefix all", while "^fix" does not.
  if (RE2::PartialMatch(change.Title, *re)) return {};
  std::string text = fmt::format("{} {}\n  subject: {}\n  pattern: {}", change.ID,
                                 errConvention.message(), change.Title, policy->Pattern);
  if (!policy->Conventions.empty()) text += "\n\n" + policy->Conventions;
  return fail(Error(fmt::format("{}\n\nfix it with `kelvane edit {}`\n{}", text, change.ID,
                                errConvention.message()),
                    errConvention));
}

}  // namespace kelvane::farmer::merge
