/*
 * Routes a request under /api/ by path and method to one member, which checks its input, calls a
 * store or git and writes the answer. serve makes the first cut; changeRoute then loads the change
 * once, so showing, patching, commenting and merging all start from a record already found. That
 * record can be out of date by the time a write happens, so the writing members look at what the
 * store reports back and do not rely on the first read alone. Bad input gets 400, a missing record
 * 404, a state that forbids the step 409, and a failed call 500.
 */
#include "farmer/api/api.h"

#include <fmt/core.h>

#include "base/text.h"
#include "core/changeid.h"
#include "core/json.h"
#include "db/errors.h"
#include "farmer/accounts/sessions.h"
#include "farmer/api/head_wait.h"
#include "farmer/api/values.h"
#include "farmer/changes/gate.h"
#include "farmer/input_limits.h"
#include "farmer/jobs/runs_read.h"
#include "farmer/refusal.h"
#include "git/history.h"
#include "git/reads.h"
#include "http/json_handler.h"
#include "log/log.h"

namespace kelvane::farmer::api {

namespace {

// The trailing slash is part of the prefix, so a bare "/api" gets 404 and the routes in serve are
// compared without a leading slash.
constexpr std::string_view kPrefix = "/api/";
// Bounds the list of checks showChange loads for a head; HeadState is read separately and does not
// depend on this list.
constexpr int64_t kChecksShown = 100;

// For paths that fit no route; a well-formed path to a missing record gets a 404 that names the
// record instead.
void notFound(http::Response& resp) { http::httpError(resp, 404, "404 page not found"); }
void badMethod(http::Response& resp) { http::httpError(resp, 405, "method not allowed"); }

template <class T>
void answer(http::Request& req, http::Response& resp, int status, const T& value) {
  http::json::write(req.context(), resp, status, value);
}

// None when the request carries no account, so the stores receive an absent author and not a
// made-up id such as 0.
std::optional<int64_t> callerID(const http::Request& req) {
  const accounts::Account* a = accounts::caller(req);
  return a ? std::optional<int64_t>(a->ID) : std::nullopt;
}

}  // namespace

// Deps holds references, so the move transfers only selfURL and the duration; the stores behind
// the references must outlive the Api.
Api::Api(Deps d) : d_(std::move(d)) {}

http::Handler Api::handler() {
  return [this](http::Request& req, http::Response& resp) { serve(req, resp); };
}

// Exact names are collections and names ending in a slash are single records.
// "/api/changes/X/merge" becomes "changes/X/merge", and changeRoute is given "X/merge".
void Api::serve(http::Request& req, http::Response& resp) {
  std::string_view path = req.path();
  if (!path.starts_with(kPrefix)) return notFound(resp);
  path.remove_prefix(kPrefix.size());
  const std::string& m = req.method();
  // Passed on for every method, since deploys picks between them itself.
  if (path == "deploys") return deploys(req, resp);
  if (path == "repos") {
    if (m == "GET") return listRepos(req, resp);
    if (m == "POST") return addRepo(req, resp);
    return badMethod(resp);
  }
  // The 9 is the length of "comments/", so "comments/12" leaves "12". The offsets 7 and 8 below
  // match their prefixes in the same way and must change with them.
  if (path.starts_with("comments/")) return comment(req, resp, path.substr(9));
  if (path.starts_with("checks/")) return checkOutput(req, resp, path.substr(7));
  if (path == "changes") {
    if (m == "GET") return listChanges(req, resp);
    if (m == "POST") return createChange(req, resp);
    return badMethod(resp);
  }
  if (path.starts_with("changes/")) return changeRoute(req, resp, path.substr(8));
  notFound(resp);
}

// The first four fields come from the registry entry; State and SeedError are asked for on each
// call, so two answers for one repo may differ while it is being seeded.
core::Repo Api::repoRecord(const Context& ctx, const repos::RepoConfig& r) const {
  return core::Repo{.Slug = r.Slug,
                    .Owner = r.Owner,
                    .Name = r.Name,
                    .DefaultBranch = r.DefaultBranch,
                    .State = std::string(d_.hosting.bare().repoState(ctx, r)),
                    .SeedError = d_.hosting.bare().seedError(r.Slug)};
}

// The repo filter is an exact match over the registry: a well-formed slug that nobody registered
// gives 200 with an empty list, not 404.
void Api::listRepos(http::Request& req, http::Response& resp) {
  std::string only = req.queryValue("repo");
  if (!only.empty() && !core::isSlugText(only)) return http::httpError(resp, 400, "bad repo");
  std::vector<core::Repo> out;
  for (const repos::RepoPtr& r : d_.hosting.allRepos()) {
    if (!only.empty() && r->Slug != only) continue;
    out.push_back(repoRecord(req.context(), *r));
  }
  answer(req, resp, 200, out);
}

void Api::addRepo(http::Request& req, http::Response& resp) {
  std::optional<std::string> owner, name, slug, branch, backup;
  if (auto st = readTextFields(req, "new repo",
                               {{"Owner", &owner},
                                {"Name", &name},
                                {"Slug", &slug},
                                {"DefaultBranch", &branch},
                                {"Backup", &backup}});
      !st) {
    return http::httpError(resp, 400, st.error().message());
  }
  // An absent field and an empty one look the same from here on; which fields are needed is for
  // registerRepo to decide.
  auto reg = d_.hosting.registerRepo(req.context(), owner.value_or(""), name.value_or(""),
                                     slug.value_or(""), branch.value_or(""), backup.value_or(""));
  // A refusal is something the caller can correct, hence 400; any other error is reported as the
  // farmer's own failure.
  if (!reg) {
    return http::httpError(resp, isRefusal(reg.error()) ? 400 : 500, reg.error().message());
  }
  answer(req, resp, 201, repoRecord(req.context(), *reg));
}

void Api::listChanges(http::Request& req, http::Response& resp) {
  std::string repo = req.queryValue("repo");
  if (!repo.empty() && !core::isSlugText(repo)) return http::httpError(resp, 400, "bad repo");
  auto limit = apiLimit(req.queryValue("limit"));
  if (!limit) return http::httpError(resp, 400, limit.error().message());
  // The status filter goes to the store as given; only repo and limit are checked here.
  auto list = d_.changes.listChanges(req.context(), repo, req.queryValue("status"), *limit);
  if (!list) return http::httpError(resp, 500, list.error().message());
  answer(req, resp, 200, *list);
}

void Api::createChange(http::Request& req, http::Response& resp) {
  std::optional<std::string> repo;
  if (auto st = readTextFields(req, "new change", {{"Repo", &repo}}); !st) {
    return http::httpError(resp, 400, st.error().message());
  }
  // The slug is checked before the lookup, so a missing or malformed name gets 400 and only a
  // well-formed, unregistered one gets 404.
  if (!repo || !core::isSlugText(*repo)) return http::httpError(resp, 400, "bad repo");
  if (!d_.hosting.repoBySlug(*repo)) return http::httpError(resp, 404, "unknown repo " + *repo);
  auto made = d_.changes.createChange(req.context(), *repo, callerID(req));
  if (!made) return http::httpError(resp, 500, made.error().message());
  answer(req, resp, 201, *made);
}

// Splits at the first slash: "X/merge" gives id "X" and sub "merge", while "X" and "X/" both mean
// the change itself. The checks run in the order path, id, existence, method, so a wrong method on
// an unknown change is answered 404 and not 405.
void Api::changeRoute(http::Request& req, http::Response& resp, std::string_view rest) {
  size_t slash = rest.find('/');
  std::string_view id = rest.substr(0, slash);
  std::string_view sub = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  // Compares the whole remainder, so "X/comments/3" is refused here; single comments are served
  // under /api/comments/.
  if (id.empty() || (sub != "" && sub != "comments" && sub != "merge")) return notFound(resp);
  auto ref = core::parseChangeID(id);
  if (!ref) return http::httpError(resp, 400, ref.error().message());
  auto found = d_.changes.findChange(req.context(), ref->Repo, static_cast<int64_t>(ref->Num));
  if (!found) return http::httpError(resp, 500, found.error().message());
  if (!*found) {
    return http::httpError(resp, 404, "no change " + core::changeID(ref->Repo, ref->Num));
  }
  const std::string& m = req.method();
  // showChange takes its own copy to fill in, so the record is moved to it; the other members only
  // read it.
  if (sub == "" && m == "GET") return showChange(req, resp, std::move(**found));
  if (sub == "" && m == "PATCH") return patchChange(req, resp, **found);
  if (sub == "comments" && m == "POST") return addComment(req, resp, **found);
  if (sub == "merge" && m == "POST") return mergeChange(req, resp, **found);
  badMethod(resp);
}

// Builds the fullest view of a change: the record, replaced by a newer one if the client asked to
// wait, then comments, checks, head state and conflicts. The wait has to come first because the
// rest is read for the head it returns.
void Api::showChange(http::Request& req, http::Response& resp, core::Change change) {
  const Context& ctx = req.context();
  std::string sha = req.queryValue("sha");
  if (!sha.empty() && !isFullSHA(sha)) return http::httpError(resp, 400, "bad sha");
  // Gives waitForHead a single spelling of the hash, whichever case the client sent.
  sha = asciiLower(sha);
  // Any non-empty value turns the wait on, even "0"; sha may be empty.
  if (!req.queryValue("wait").empty()) {
    auto waited = waitForHead(
        ctx, HeadWait{.db = d_.db, .changes = d_.changes, .wakes = d_.wakes, .limit = d_.headWait},
        std::move(change), sha);
    if (!waited) {
      if (ctx.done()) return;  // the client went away; nobody reads an answer
      return http::httpError(resp, 500, waited.error().message());
    }
    // The earlier record was moved into the wait, so this assignment is what makes change usable
    // again.
    change = std::move(*waited);
  }
  auto comments = d_.comments.changeComments(ctx, change.Repo, change.Num, change.Head);
  if (!comments) return http::httpError(resp, 500, comments.error().message());
  change.Comments = std::move(*comments);
  // Sets an empty list even for a change without a head, so the field is present and says "no
  // checks" rather than being left out.
  change.Checks.emplace();
  if (!change.Head.empty()) {
    auto checks = jobs::commitJobs(ctx, d_.db, change.Repo, change.Head, kChecksShown);
    if (!checks) return http::httpError(resp, 500, checks.error().message());
    change.Checks = std::move(*checks);
    auto state = changes::readHeadChecks(ctx, d_.db, change.Repo, change.Head);
    if (!state) return http::httpError(resp, 500, state.error().message());
    change.HeadState = state->State;
  }
  // Conflicts are an extra: failing to work them out is logged and the change is still answered,
  // unlike comments and checks, whose failure gives 500.
  if (auto conflicts = d_.conflicts.changeConflicts(ctx, change); !conflicts) {
    log::error(ctx, conflicts.error(), "changeConflicts");
  } else {
    change.Conflicts = std::move(*conflicts);
  }
  answer(req, resp, 200, change);
}

// Every check on the input comes before updateChange, so a refused request changes nothing, even
// if only one of its fields is bad. A field missing from the body stays unset in patch and skips
// its checks.
void Api::patchChange(http::Request& req, http::Response& resp, const core::Change& change) {
  const Context& ctx = req.context();
  changes::ChangePatch patch;
  if (auto st = readTextFields(
          req, "changePatch",
          {{"Title", &patch.Title}, {"Body", &patch.Body}, {"Status", &patch.Status}});
      !st) {
    return http::httpError(resp, 400, st.error().message());
  }
  if (patch.Status) {
    if (*patch.Status != core::kChangeClosed) {
      return http::httpError(resp, 400, "status may only be set to closed");
    }
    // Judged on the record changeRoute read, so closing a change twice gets 409 without a write.
    // The status is tested again after the update.
    if (change.Status != core::kChangeInProgress) {
      return http::httpError(resp, 409, "change is not open");
    }
  }
  // Trimming serves only this test; the title goes to the store as it was sent.
  if (patch.Title && trimSpace(*patch.Title).empty()) {
    return http::httpError(resp, 400, "title may not be empty");
  }
  if (patch.Title) {
    if (auto st = checkChars("title", *patch.Title, kTitleChars); !st) {
      return http::httpError(resp, 400, st.error().message());
    }
  }
  if (patch.Body) {
    if (auto st = checkBody("body", *patch.Body); !st) {
      return http::httpError(resp, 400, st.error().message());
    }
  }
  // A change made here that nobody pushed to: closing it takes its branch too, but only while
  // the branch holds no commits of its own (its tip is on the base branch), and only from the
  // tip read here, so a push whose report has not arrived yet, or that lands in between,
  // keeps its commits.
  std::optional<std::optional<std::string>> emptyTip;
  // The outer optional stays unset when the tip was not asked for or could not be read; the inner
  // one is none when there is no branch to delete. Only both being set allows the deletion further
  // down, so a failed read costs the branch its cleanup but does not stop the closing.
  if (patch.Status && !change.Branch.empty() && change.Head.empty()) {
    auto tip = emptyBranchTip(ctx, change);
    if (!tip) {
      log::error(ctx, tip.error(), "deleting branch of closed change");
    } else {
      emptyTip = std::move(*tip);
    }
  }
  auto updated = d_.changes.updateChange(ctx, change.Repo, change.Num, patch);
  if (!updated) return http::httpError(resp, 500, updated.error().message());
  if (!*updated) return http::httpError(resp, 404, "no change " + change.ID);
  // The store closes only an open change; one merged in the meantime stays merged.
  if (patch.Status && (*updated)->Status != core::kChangeClosed) {
    return http::httpError(resp, 409, "change is not open");
  }
  // The deletion follows the update, so a change that could not be closed keeps its branch. Head
  // is tested on the updated record, and the tip is passed as the expected old value: if it was A
  // and a push has moved the branch to B, git refuses, the error is logged and the answer is still
  // 200.
  if (emptyTip && *emptyTip && (*updated)->Head.empty()) {
    auto del = d_.hosting.git().runGit(
        ctx, change.Repo, {"update-ref", "-d", "refs/heads/" + change.Branch, **emptyTip});
    if (!del) log::error(ctx, del.error(), "deleting branch of closed change");
  }
  answer(req, resp, 200, **updated);
}

// With a base of A-B-C, a branch at B gives B, since its history is all on the base; a branch at
// D, built on B, gives none. A missing branch gives none too, while a git failure is an error, so
// that it isn't mistaken for either.
Result<std::optional<std::string>> Api::emptyBranchTip(const Context& ctx,
                                                       const core::Change& change) const {
  const git::Git& git = d_.hosting.git();
  auto tip = git::branchTip(ctx, git, change.Repo, change.Branch);
  if (!tip) return fail(tip.error());
  if (!*tip) return std::optional<std::string>();
  auto onBase =
      git::isAncestor(ctx, git, change.Repo, **tip, "refs/heads/" + git.baseBranchFor(change.Repo));
  if (!onBase) return fail(onBase.error());
  if (!*onBase) return std::optional<std::string>();
  return tip;
}

void Api::addComment(http::Request& req, http::Response& resp, const core::Change& change) {
  const Context& ctx = req.context();
  std::optional<std::string> body, sha;
  if (auto st = readTextFields(req, "new comment", {{"Body", &body}, {"SHA", &sha}}); !st) {
    return http::httpError(resp, 400, st.error().message());
  }
  // The trimmed text is what gets checked and stored, so a body of blanks counts as empty.
  std::string text(trimSpace(body.value_or("")));
  if (text.empty()) return http::httpError(resp, 400, "comment body is required");
  if (auto st = checkBody("comment body", text); !st) {
    return http::httpError(resp, 400, st.error().message());
  }
  std::string reviewed = asciiLower(trimSpace(sha.value_or("")));
  if (!reviewed.empty() && !isFullSHA(reviewed)) return http::httpError(resp, 400, "bad sha");
  const std::optional<accounts::Account> who = callerOf(req);
  // The name and the service mark come from the caller's account, not from the body, so a client
  // cannot choose them.
  core::Comment c{
      .Author = accounts::display(who), .Body = text, .AuthorIsService = who && who->Service};
  auto added = d_.comments.addComment(ctx, change.Repo, change.Num, callerID(req), reviewed, c);
  if (!added) {
    // No row means the reviewed commit is not the head. The change is read again because its head
    // may have moved: a client that reviewed A after a push of B is told "head is B". If that read
    // fails, the head known earlier is named.
    if (is(added.error(), db::errNoRows)) {
      std::string head = change.Head;
      auto now = d_.changes.findChange(ctx, change.Repo, change.Num);
      if (now && *now) head = (*now)->Head;
      return http::httpError(resp, 409, "head is " + head);
    }
    return http::httpError(resp, 500, added.error().message());
  }
  core::Comment out{.ID = added->ID,
                    .Author = c.Author,
                    .Body = text,
                    .CreatedAt = added->CreatedAt,
                    .ReviewedSHA = added->ReviewedSHA,
                    .AuthorIsService = c.AuthorIsService};
  answer(req, resp, 201, out);
}

// Makes no checks of its own: the merger gets the record, the caller and the request's audit
// context, and decides.
void Api::mergeChange(http::Request& req, http::Response& resp, const core::Change& change) {
  auto merged =
      d_.merger.mergeChange(req.context(), change, callerOf(req), req.value<AuditContext>());
  if (!merged) {
    // The merge's refusals are the caller's to mend; anything else is the farmer's failure.
    return http::httpError(resp, isRefusal(merged.error()) ? 409 : 500,
                           merged.error().message());
  }
  answer(req, resp, 200, *merged);
}

// Reading is open to any caller; editing and deleting need the comment's author and a change still
// in progress. Authorship is tested before the status, so another caller gets 403 whatever state
// the change is in.
void Api::comment(http::Request& req, http::Response& resp, std::string_view rest) {
  const Context& ctx = req.context();
  const std::string& m = req.method();
  if (m != "GET" && m != "PATCH" && m != "DELETE") return badMethod(resp);
  auto id = positiveID(rest);
  if (!id) return http::httpError(resp, 400, "bad comment id");
  auto found = d_.comments.findComment(ctx, *id);
  if (!found) return http::httpError(resp, 500, found.error().message());
  if (!*found) return http::httpError(resp, 404, "no comment " + std::string(rest));
  const changes::StoredComment& c = **found;
  if (m == "GET") {
    answer(req, resp, 200,
           core::Comment{.ID = *id,
                         .Author = c.Author,
                         .Body = c.Body,
                         .CreatedAt = c.CreatedAt,
                         .EditedAt = c.EditedAt,
                         .ReviewedSHA = c.ReviewedSHA,
                         .AuthorIsService = c.AuthorIsService});
    return;
  }
  const accounts::Account* who = accounts::caller(req);
  // A comment stored without an author id matches nobody, so it can be read here but not edited or
  // deleted.
  if (!who || !c.AuthorID || *c.AuthorID != who->ID) {
    return http::httpError(resp, 403, fmt::format("comment {} is not yours", rest));
  }
  // Status and Num belong to the change the comment is on, as the message shows.
  if (c.Status != core::kChangeInProgress) {
    return http::httpError(
        resp, 409,
        fmt::format("{} is {}", core::changeID(c.Repo, static_cast<uint64_t>(c.Num)), c.Status));
  }
  if (m == "DELETE") {
    auto gone = d_.comments.deleteComment(ctx, *id, who->ID);
    if (!gone) return http::httpError(resp, 500, gone.error().message());
    // The comment was found above, so none here means it went away in between, or no longer fits
    // what the store requires.
    if (!*gone) return http::httpError(resp, 404, "comment is gone");
    resp.writeHeader(204);
    return;
  }
  std::optional<std::string> body;
  if (auto st = readTextFields(req, "comment edit", {{"Body", &body}}); !st) {
    return http::httpError(resp, 400, st.error().message());
  }
  std::string text(trimSpace(body.value_or("")));
  if (text.empty()) return http::httpError(resp, 400, "comment body is required");
  if (auto st = checkBody("comment body", text); !st) {
    return http::httpError(resp, 400, st.error().message());
  }
  auto edited = d_.comments.updateComment(ctx, *id, who->ID, text);
  if (!edited) return http::httpError(resp, 500, edited.error().message());
  if (!*edited) return http::httpError(resp, 404, "comment is gone");
  answer(req, resp, 200,
         core::Comment{.ID = *id,
                       .Author = who->Display(),
                       .Body = text,
                       .CreatedAt = (*edited)->CreatedAt,
                       .EditedAt = (*edited)->EditedAt,
                       .AuthorIsService = who->Service});
}

// Accepts only "<id>/output": "12/output" gives run 12, while "12" and "12/output/x" get 404. The
// id is checked before the method.
void Api::checkOutput(http::Request& req, http::Response& resp, std::string_view rest) {
  const Context& ctx = req.context();
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(slash + 1) != "output") {
    return notFound(resp);
  }
  std::string_view given = rest.substr(0, slash);
  auto id = positiveID(given);
  if (!id) return http::httpError(resp, 400, "bad run id");
  if (req.method() != "GET") return badMethod(resp);
  auto run = jobs::findRun(ctx, d_.db, *id);
  if (!run) return http::httpError(resp, 500, run.error().message());
  if (!*run) return http::httpError(resp, 404, "no run " + std::string(given));
  // Refused while running, so a 200 comes only from a finished run and a client need not wonder
  // whether more will follow.
  if (!(*run)->Done) {
    return http::httpError(resp, 409,
                           fmt::format("run {} is still running; watch it at {}", given,
                                       d_.selfURL(fmt::format("checks/{}", given))));
  }
  auto out = jobs::runOutput(ctx, d_.db, *id);
  if (!out) return http::httpError(resp, 500, out.error().message());
  // A finished run with no output recorded gets 204, which a client can tell apart from a 200 with
  // text.
  if (!*out) {
    resp.writeHeader(204);
    return;
  }
  resp.headers().set("Content-Type", "text/plain; charset=utf-8");
  // The answer may already be partly sent when this fails, so the error is logged and no second
  // status is tried.
  if (auto st = resp.send(200, **out); !st) log::error(ctx, st.error(), "writing check output");
}

}  // namespace kelvane::farmer::api
