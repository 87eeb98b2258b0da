// Push intake: the report the post-receive hook of every bare repository sends to /git-push
// after git stored a push. From it the farmer moves the heads of the open changes that follow
// the pushed branches, titles a change from its first single-commit push, queues the checks
// of every new head, adopts the base branch of a repo created by a push, and answers the
// lines the hook prints on the pusher's terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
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
// How long the answer waits for the pushed heads' Checkfiles to be read, from the report's
// arrival: well inside the hook's 5 seconds.
inline constexpr std::chrono::milliseconds kCheckfileWait{3500};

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
    std::chrono::milliseconds checkfileWait = kCheckfileWait;
  };
  explicit PushIntake(Deps deps) : d_(std::move(deps)) {}

  // /git-push, without its guard.
  void gitPushHandler(http::Request& req, http::Response& resp);

  // What a push's ref updates do to the slug's changes, once the report is parsed: moves the
  // heads of the open changes that follow the pushed branches, titles a change from its first
  // push, queues the checks of every new head, adopts the base branch of a repo created by a
  // push. Answers the lines for the pusher: each moved change's address followed by what is
  // wrong with its head's Checkfiles (waited for until answerBy at most), and a line for a push
  // to the branch of a change that is merged or closed. Fails when the slug is unknown
  // ("unknown repo") or a head cannot be moved (the database); what earlier updates did stays.
  Result<std::string> receivePush(const Context& ctx, const std::string& slug,
                                  const std::vector<RefUpdate>& updates,
                                  std::chrono::steady_clock::time_point answerBy);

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
  // The line for a push to the branch of a change no longer open (merged or closed), once per
  // change, or "" when no such change followed the branch.
  std::string finishedChangeLine(const Context& ctx, std::string_view slug, std::string_view branch,
                                 std::set<int64_t>& announced);

  Deps d_;
};

}  // namespace kelvane::farmer::push
