// The change page at /change/<ID>, each of its regions served alone at /change/<ID>/<region>
// (re-fetched by the page script after a wake), and one commit's page at /change/<ID>/<sha>.
// The page itself survives failed reads: each is logged and its region marked stale.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "core/records.h"
#include "db/pool.h"
#include "farmer/changes/change_store.h"
#include "farmer/changes/comments.h"
#include "farmer/merge/conflicts.h"
#include "farmer/pages/change_rows.h"
#include "farmer/render/section.h"
#include "farmer/render/views.h"
#include "git/git.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::pages {

class ChangePages {
 public:
  // Each read the pages make, replaceable so tests can fail one of them.
  struct Reads {
    std::function<Result<std::optional<core::Change>>(const Context&, std::string_view slug,
                                                      int64_t num)>
        findChange;
    std::function<Result<std::vector<core::Comment>>(const Context&, const core::Change&)>
        changeComments;
    std::function<Result<std::vector<core::Check>>(const Context&, std::string_view repo,
                                                   std::string_view sha)>
        commitJobs;  // at most 100
    std::function<Result<std::vector<git::CommitRef>>(const Context&, const core::Change&)>
        changeCommits;
    std::function<Result<std::vector<deploys::ServiceState>>(const Context&, const core::Change&)>
        changeIsLive;
    std::function<Result<std::optional<core::Conflict>>(const Context&, const core::Change&)>
        changeConflicts;
    std::function<Result<std::vector<git::CommitFile>>(const Context&, std::string_view repo,
                                                       std::string_view range)>
        diffRange;
    std::function<Result<git::CommitMessage>(const Context&, std::string_view repo,
                                             std::string_view sha)>
        commitMessage;
    std::function<std::string(std::string_view slug)> baseBranch;  // "main" when unknown
  };

  // The reads of a running farmer.
  static Reads farmerReads(db::Querier& db, const git::Git& git, changes::ChangeStore& changes,
                           changes::CommentStore& comments, merge::Conflicts& conflicts);

  ChangePages(const render::Views& views, Reads reads);
  ChangePages(const ChangePages&) = delete;
  ChangePages& operator=(const ChangePages&) = delete;

  // Every path under "/change/".
  void changeHandler(http::Request& req, http::Response& resp);

  const render::SectionTable& sections() const { return sections_; }

 private:
  void changePage(http::Request& req, http::Response& resp, core::Change change);
  void commitPage(http::Request& req, http::Response& resp, const core::Change& change,
                  std::string_view sha);
  // The diff of the change's head against its base branch.
  std::string diffRangeOf(const core::Change& change) const;

  const render::Views& views_;
  Reads reads_;
  render::SectionTable sections_;
};

}  // namespace kelvane::farmer::pages
