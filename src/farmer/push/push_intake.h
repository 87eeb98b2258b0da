// Push intake: the report the post-receive hook of every bare repository sends to /git-push
// after git stored a push. From it the farmer moves the heads of the open changes that follow
// the pushed branches, titles a change from its first single-commit push, queues the checks
// of every new head, adopts the base branch of a repo created by a push, and answers the
// lines the hook prints on the pusher's terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "db/pool.h"
#include "farmer/changes/change_store.h"
#include "farmer/jobs/queue.h"
#include "farmer/push/ref_updates.h"
#include "farmer/repos/bare_repo.h"
#include "farmer/repos/registry.h"
#include "git/git.h"
#include "http/server.h"

namespace kelvane::farmer::push {

// The largest report body read.
inline constexpr size_t kPushBodyLimit = 64 * 1024;

// Lets a request through only with the header Push-Token equal to the configured push token;
// with no token configured, nothing passes. Otherwise 401 "unauthorized".
http::Handler requirePushToken(std::string token, http::Handler next);

class PushIntake {
 public:
  // The absolute address of a page of this farmer, given its path ("change/WEB-1").
  using SelfURL = std::function<std::string(std::string_view path)>;

  struct Deps {
    db::Querier& db;
    repos::Registry& registry;
    const repos::BareRepos& bare;
    const git::Git& git;
    changes::ChangeStore& changes;
    jobs::JobQueue& jobs;
    SelfURL selfURL;
  };
  explicit PushIntake(Deps deps) : d_(std::move(deps)) {}

  // /git-push, without its guard.
  void gitPushHandler(http::Request& req, http::Response& resp);

  // What a report does once its repo is known: moves the heads of the open changes that follow
  // the updated branches, titles and queues them, adopts a pushed repo's base branch. Returns
  // the change lines for the pusher; fails, with the cause as it is, only when a head could
  // not be moved (what earlier updates did stays done).
  Result<std::string> handleRefUpdates(const Context& ctx, const repos::RepoConfig& repo,
                                       const std::vector<RefUpdate>& updates);

  // Titles the change from its head when the head is the only commit on top of the base
  // branch: the message's subject, and its body without the trailer block. Only while the
  // change's head is still head. Failures are logged.
  void titleFromPush(const Context& ctx, std::string_view slug, int64_t num, std::string_view base,
                     std::string_view head);

  // For a repo created by a push that is still without its placeholder base branch main: when
  // the push created exactly one branch, that branch becomes the repo's base branch, protected
  // and what HEAD names. Failures are logged.
  void adoptDefaultBranch(const Context& ctx, std::string_view slug,
                          const std::vector<RefUpdate>& updates);

 private:
  Deps d_;
};

}  // namespace kelvane::farmer::push
