#include "farmer/push/push_intake.h"

#include <set>

#include "base/text.h"
#include "core/changeid.h"
#include "core/records.h"
#include "farmer/boxes/box_protocol.h"
#include "farmer/merge/merge.h"
#include "farmer/queries.h"
#include "git/history.h"
#include "git/trailers.h"
#include "http/request.h"
#include "http/response.h"
#include "log/log.h"

namespace kelvane::farmer::push {

namespace {

constexpr std::string_view kHeads = "refs/heads/";

}  // namespace

http::Handler requirePushToken(std::string token, http::Handler next) {
  return
      [token = std::move(token), next = std::move(next)](http::Request& req, http::Response& resp) {
        if (!boxes::tokenMatches(token, req.header("Push-Token"))) {
          http::httpError(resp, 401, "unauthorized");
          return;
        }
        next(req, resp);
      };
}

void PushIntake::gitPushHandler(http::Request& req, http::Response& resp) {
  const Context& ctx = req.context();
  if (req.method() != "POST") {
    http::httpError(resp, 405, "method not allowed");
    return;
  }
  const std::string slug = req.header("Kelvane-Repo");
  if (!core::isSlug(asciiLower(slug))) {
    http::httpError(resp, 400, "bad repo");
    return;
  }
  req.setBodyLimit(kPushBodyLimit);
  auto body = req.readBody();
  if (!body) {
    http::httpError(resp, 400, body.error().message());
    return;
  }
  auto updates = parseRefUpdates(*body);
  if (!updates) {
    http::httpError(resp, 400, updates.error().message());
    return;
  }
  repos::RepoPtr repo = d_.registry.repoBySlug(slug);
  if (!repo) {
    log::printkv(ctx, "at", "gitPush", "outcome", "unknown_repo", "repo", slug);
    http::httpError(resp, 404, "unknown repo");
    return;
  }

  std::string answer;
  if (d_.registry.consumeNewRepo(slug)) {
    answer += "kelvane: registered " + slug + ". Add a Checkfile to gate changes on it.\n";
  }
  auto lines = handleRefUpdates(ctx, *repo, *updates);
  if (!lines) {
    http::httpError(resp, 500, lines.error().message());
    return;
  }
  answer += *lines;

  if (answer.empty()) {
    resp.writeHeader(204);
    return;
  }
  resp.headers().set("Content-Type", "text/plain; charset=utf-8");
  (void)resp.send(200, answer);
}

Result<std::string> PushIntake::handleRefUpdates(const Context& ctx, const repos::RepoConfig& repo,
                                                 const std::vector<RefUpdate>& updates) {
  const std::string& slug = repo.Slug;
  std::string answer;
  const std::string base = repo.baseBranch();
  std::set<int64_t> announced;
  for (const RefUpdate& u : updates) {
    if (!u.Ref.starts_with(kHeads) || u.deletion()) continue;
    const std::string branch = u.Ref.substr(kHeads.size());
    if (branch == base) continue;
    auto move = d_.changes.setChangeHead(ctx, slug, branch, u.New);
    if (!move) {
      log::error(ctx, move.error(), "gitPush");
      return fail(move.error());
    }
    if (move->num == 0) continue;
    if (move->stale) {
      // A later push moved the branch on; its own report moves the head.
      log::printkv(ctx, "at", "gitPush", "outcome", "stale_head", "repo", slug, "branch", branch,
                   "sha", u.New);
      continue;
    }
    if (move->first) titleFromPush(ctx, slug, move->num, base, u.New);
    if (announced.insert(move->num).second) {
      answer += "kelvane: " +
                d_.selfURL("change/" + core::changeID(slug, static_cast<uint64_t>(move->num))) +
                "\n";
      answer += merge::pushDuringMergeNote(slug, move->num);
    }
    if (auto s = d_.jobs.populateJobsForSHA(ctx, slug, u.New); !s) {
      log::error(ctx, s.error(), "populateJobsForSHA");
    }
  }
  adoptDefaultBranch(ctx, slug, updates);
  return answer;
}

void PushIntake::titleFromPush(const Context& ctx, std::string_view slug, int64_t num,
                               std::string_view base, std::string_view head) {
  auto message = git::soleCommitMessage(ctx, d_.git, slug, base, head);
  if (!message) {
    log::error(ctx, message.error(), "soleCommitMessage");
    return;
  }
  git::MessageParts parts = git::splitMessage(*message);
  if (parts.subject.empty()) return;
  if (auto s = d_.changes.titleChangeFromCommit(ctx, slug, num, parts.subject,
                                                git::stripTrailers(parts.body), head);
      !s) {
    log::error(ctx, s.error(), "titleChangeFromCommit");
  }
}

void PushIntake::adoptDefaultBranch(const Context& ctx, std::string_view slug,
                                    const std::vector<RefUpdate>& updates) {
  repos::RepoPtr repo = d_.registry.repoBySlug(slug);
  if (!repo || repo->Origin != repos::kOriginPush || repo->DefaultBranch != "main") return;
  std::set<std::string> branches;
  for (const RefUpdate& u : updates) {
    if (u.Ref.starts_with(kHeads) && !u.deletion()) branches.insert(u.Ref.substr(kHeads.size()));
  }
  if (branches.size() != 1 || *branches.begin() == "main") return;
  if (d_.bare.repoState(ctx, *repo) != core::kRepoEmpty) return;
  const std::string& branch = *branches.begin();
  auto failed = [&](const Error& err) { log::error(ctx, err, "adoptDefaultBranch ", slug); };
  if (auto r = d_.db.query(ctx, sql("set_default_branch"), {branch, slug}); !r) {
    return failed(r.error());
  }
  if (auto s = d_.bare.protectBranch(ctx, slug, branch); !s) return failed(s.error());
  if (auto s = d_.registry.reloadRepos(ctx, d_.db); !s) return failed(s.error());
  log::printkv(ctx, "at", "adoptDefaultBranch", "repo", slug, "branch", branch);
}

}  // namespace kelvane::farmer::push
