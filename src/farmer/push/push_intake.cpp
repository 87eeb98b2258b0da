/*
 * Turns a push report into moved change heads, queued checks and a text answer. gitPushHandler
 * checks and parses the request, then receivePush walks the updates in order: it moves the head,
 * titles the change on its first move and starts reading its Checkfiles, and after that walk it
 * waits for the readings. The lines are gathered in pieces, one per change, and the set of
 * announced change numbers is shared with finishedChangeLine so that a change is not told about
 * twice. Failures in titling, adopting a base branch or queueing checks are logged and leave the
 * push accepted, while a head that cannot be moved ends the call.
 */
#include "farmer/push/push_intake.h"

#include <map>
#include <set>

#include "base/digest.h"
#include "base/text.h"
#include "core/changeid.h"
#include "core/records.h"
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

// The returned handler owns its copies of token and next, so it can outlive the arguments it was
// made from.
http::Handler requirePushToken(std::string token, http::Handler next) {
  return
      [token = std::move(token), next = std::move(next)](http::Request& req, http::Response& resp) {
        if (!tokenMatches(token, req.header("Push-Token"))) {
          http::httpError(resp, 401, "unauthorized");
          return;
        }
        next(req, resp);
      };
}

void PushIntake::gitPushHandler(http::Request& req, http::Response& resp) {
  // Taken before the body is read, so the time spent on reading, parsing and moving heads counts
  // against checkfileWait instead of adding to it.
  const auto arrived = std::chrono::steady_clock::now();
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
  // The limit has to be in place before readBody, which does the reading.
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
  auto lines = receivePush(ctx, slug, *updates, arrived + d_.checkfileWait);
  if (!lines) {
    log::error(ctx, lines.error(), "gitPush");
    http::httpError(resp, 500, lines.error().message());
    return;
  }
  answer += *lines;

  // With nothing to tell the pusher, as for a push of tags alone to a known repo, the answer is
  // 204 without a body.
  if (answer.empty()) {
    resp.writeHeader(204);
    return;
  }
  resp.headers().set("Content-Type", "text/plain; charset=utf-8");
  (void)resp.send(200, answer);
}

Result<std::string> PushIntake::receivePush(const Context& ctx, const std::string& slug,
                                            const std::vector<RefUpdate>& updates,
                                            std::chrono::steady_clock::time_point answerBy) {
  repos::RepoPtr repo = d_.registry.repoBySlug(slug);
  if (!repo) return fail("unknown repo");
  // Read once, before adoptDefaultBranch can change it: the branch adopted by this push is still
  // handled as an ordinary branch in the loop below.
  const std::string base = repo->baseBranch();
  // One piece per change told about; a moved head's piece grows by its Checkfile errors.
  std::vector<std::string> pieces;
  struct Reading {
    size_t piece;
    std::string id, sha;
    std::shared_ptr<jobs::CheckfileReading> reading;  // null: reading could not start
  };
  // Readings and pieceOf refer to pieces by index, because a reference into the vector could
  // dangle once push_back reallocates it.
  std::vector<Reading> readings;
  std::set<int64_t> announced;  // changes with a piece: moved, merged or closed
  std::map<int64_t, size_t> pieceOf;
  for (const RefUpdate& u : updates) {
    // Tags and other refs outside refs/heads/ move no change, and deleting a branch leaves the
    // recorded head of its change as it was.
    if (!u.Ref.starts_with(kHeads) || u.deletion()) continue;
    const std::string branch = u.Ref.substr(kHeads.size());
    if (branch == base) continue;
    auto move = d_.changes.setChangeHead(ctx, slug, branch, u.New);
    if (!move) return fail(move.error());
    // A zero number means that no head was moved for this branch; the change may be merged or
    // closed, which finishedChangeLine looks up.
    if (move->num == 0) {
      if (auto line = finishedChangeLine(ctx, slug, branch, announced); !line.empty()) {
        pieces.push_back(std::move(line));
      }
      continue;
    }
    if (move->stale) {
      // A later push moved the branch on; its own report moves the head.
      log::printkv(ctx, "at", "gitPush", "outcome", "stale_head", "repo", slug, "branch", branch,
                   "sha", u.New);
      continue;
    }
    if (move->first) titleFromPush(ctx, slug, move->num, base, u.New);
    const std::string id = core::changeID(slug, static_cast<uint64_t>(move->num));
    // A second update for the same change adds no second address line; its Checkfile errors are
    // appended to the piece made for the first.
    if (announced.insert(move->num).second) {
      pieceOf[move->num] = pieces.size();
      pieces.push_back("kelvane: " + d_.selfURL("change/" + id) + "\n" +
                       merge::pushDuringMergeNote(slug, move->num));
    }
    // This starts the reading and does not wait, so the heads of one push are all under way before
    // the first wait. When it cannot start, the null reading becomes the "could not be read" line
    // below.
    auto reading = d_.jobs.populateJobsForSHA(ctx, slug, u.New);
    if (!reading) log::error(ctx, reading.error(), "populateJobsForSHA");
    readings.push_back(Reading{.piece = pieceOf[move->num],
                               .id = id,
                               .sha = u.New,
                               .reading = reading ? *reading : nullptr});
  }
  adoptDefaultBranch(ctx, slug, updates);

  // All waits share the one deadline. With 3.5 seconds from arrival, a first reading that ends at
  // 3 seconds leaves the second half a second, however many heads were pushed.
  for (const Reading& r : readings) {
    std::string& piece = pieces[r.piece];
    const std::string shortSHA = r.sha.substr(0, 8);
    auto outcome =
        r.reading
            ? r.reading->waitUntil(answerBy)
            : jobs::CheckfileReading::Outcome{.state = jobs::CheckfileReading::State::kFailed};
    switch (outcome.state) {
      case jobs::CheckfileReading::State::kRead:
        for (const jobs::CheckfileError& e : outcome.errors) piece += e.text() + "\n";
        break;
      case jobs::CheckfileReading::State::kReading:
        piece += "kelvane: the Checkfiles of " + shortSHA + " are still being read; kelvane show " +
                 r.id + " will list their errors\n";
        break;
      case jobs::CheckfileReading::State::kFailed:
        piece += "kelvane: the Checkfiles of " + shortSHA +
                 " could not be read; the farmer's log says why\n";
        break;
    }
  }
  std::string answer;
  for (const std::string& p : pieces) answer += p;
  return answer;
}

// A database error is logged and gives the same empty line as no match, so it cannot fail a push
// whose other heads have been moved.
std::string PushIntake::finishedChangeLine(const Context& ctx, std::string_view slug,
                                           std::string_view branch, std::set<int64_t>& announced) {
  auto rows = d_.db.query(ctx, sql("fetch_finished_change_for_branch"), {slug, branch});
  if (!rows) {
    log::error(ctx, rows.error(), "finishedChange");
    return "";
  }
  int64_t num = 0;
  std::string status;
  auto found = rows->scanFirst(num, status);
  if (!found) {
    log::error(ctx, found.error(), "finishedChange");
    return "";
  }
  // The test for a row comes first: without one num is still 0, and 0 must not enter the announced
  // set.
  if (!*found || !announced.insert(num).second) return "";
  return "kelvane: " + core::changeID(slug, static_cast<uint64_t>(num)) + " is " + status +
         "; this push changes nothing. Start a new change with kelvane checkout.\n";
}

// Best effort: each failure is logged and the change keeps the title it had, as it does when the
// subject is empty. receivePush calls this after the head is moved and before its checks are
// queued.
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
  // Once another name has been adopted and the registry reloaded, DefaultBranch is no longer main
  // and later pushes stop here.
  if (!repo || repo->Origin != repos::kOriginPush || repo->DefaultBranch != "main") return;
  std::set<std::string> branches;
  for (const RefUpdate& u : updates) {
    if (u.Ref.starts_with(kHeads) && !u.deletion()) branches.insert(u.Ref.substr(kHeads.size()));
  }
  // A push of trunk alone goes on to adopt trunk. A push of trunk and dev leaves the choice open,
  // and main alone needs no change.
  if (branches.size() != 1 || *branches.begin() == "main") return;
  if (d_.bare.repoState(ctx, *repo) != core::kRepoEmpty) return;
  const std::string& branch = *branches.begin();
  auto failed = [&](const Error& err) { log::error(ctx, err, "adoptDefaultBranch ", slug); };
  // The row is written before the registry reloads from the database, or the reload would bring
  // back the old name. A failure at one step skips those after it and leaves the earlier ones
  // done.
  if (auto r = d_.db.query(ctx, sql("set_default_branch"), {branch, slug}); !r) {
    return failed(r.error());
  }
  if (auto s = d_.bare.protectBranch(ctx, slug, branch); !s) return failed(s.error());
  if (auto s = d_.registry.reloadRepos(ctx, d_.db); !s) return failed(s.error());
  log::printkv(ctx, "at", "adoptDefaultBranch", "repo", slug, "branch", branch);
}

}  // namespace kelvane::farmer::push
