// The JSON API under /api/: repos, changes, comments, check output, deploys and merges for
// the command-line client and deploying tools. A thin layer: it checks its input, calls the
// change store, the comments, the repo registry, the run reads, the deploys and the merge,
// and writes their records as JSON. The token guard in front of it has placed the caller on
// every request. The one logic of its own is the wait on a change's head (head_wait.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "db/pool.h"
#include "farmer/accounts/accounts.h"
#include "farmer/changes/change_store.h"
#include "farmer/changes/comments.h"
#include "farmer/live/wake.h"
#include "farmer/merge/conflicts.h"
#include "farmer/merge/merge.h"
#include "farmer/repos/hosting.h"
#include "farmer/wrappers.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"

namespace kelvane::farmer::api {

class Api {
 public:
  struct Deps {
    db::Querier& db;
    repos::Hosting& hosting;        // the registry, registration, seeding state, git
    changes::ChangeStore& changes;  // changes
    changes::CommentStore& comments;
    live::WakeSubscribers& wakes;  // what a head wait listens to
    // An absolute URL on the farmer for a path.
    std::function<std::string(std::string_view path)> selfURL;
    Clock::duration headWait;  // how long a wait on a head holds on
    merge::Merger& merger;
    merge::Conflicts& conflicts;  // shown with a change
  };
  explicit Api(Deps d);

  // Serves a request whose path begins with /api/.
  void serve(http::Request& req, http::Response& resp);
  // serve as a handler; the Api must outlive it.
  http::Handler handler();

 private:
  void listRepos(http::Request& req, http::Response& resp);
  void addRepo(http::Request& req, http::Response& resp);
  void listChanges(http::Request& req, http::Response& resp);
  void createChange(http::Request& req, http::Response& resp);
  void changeRoute(http::Request& req, http::Response& resp, std::string_view rest);
  void showChange(http::Request& req, http::Response& resp, core::Change change);
  void patchChange(http::Request& req, http::Response& resp, const core::Change& change);
  void addComment(http::Request& req, http::Response& resp, const core::Change& change);
  void mergeChange(http::Request& req, http::Response& resp, const core::Change& change);
  void comment(http::Request& req, http::Response& resp, std::string_view rest);
  void checkOutput(http::Request& req, http::Response& resp, std::string_view rest);
  void deploys(http::Request& req, http::Response& resp);
  void listDeploys(http::Request& req, http::Response& resp);
  void liveServices(http::Request& req, http::Response& resp);
  void recordDeploy(http::Request& req, http::Response& resp);

  // The tip of the change's branch when it holds no commits of its own, else none.
  Result<std::optional<std::string>> emptyBranchTip(const Context& ctx,
                                                    const core::Change& change) const;
  core::Repo repoRecord(const Context& ctx, const repos::RepoConfig& r) const;

  Deps d_;
};

}  // namespace kelvane::farmer::api
