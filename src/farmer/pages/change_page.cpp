/*
 * Serves the paths under /change/ through a set of replaceable read functions. changeHandler
 * parses the change ID, loads the change, then passes it to the full page, one section or a
 * commit's page, depending on what follows the ID. The constructor fills the section table with
 * functions that read what one region needs and give it to the matching Locals function of
 * change_rows. changePage makes the same reads itself and gives them to changeLocals in one go.
 * They differ on failure: a section returns the error, while the page logs it, marks that region
 * stale and carries on.
 */
#include "farmer/pages/change_page.h"

#include <fmt/core.h>

#include "core/changeid.h"
#include "farmer/deploys/deploys.h"
#include "farmer/jobs/runs_read.h"
#include "farmer/render/respond.h"
#include "git/diff.h"
#include "log/log.h"

namespace kelvane::farmer::pages {

namespace {

constexpr std::string_view kPrefix = "/change/";
// Passed with each job lookup farmerReads sets up, so the full page, the checks section and a
// commit's page ask for the same bound.
constexpr int64_t kJobLimit = 100;

}  // namespace

// The lambdas hold references to the arguments, so all five objects must outlive the returned
// Reads and whatever ChangePages it is moved into.
ChangePages::Reads ChangePages::farmerReads(db::Querier& db, const git::Git& git,
                                            changes::ChangeStore& changes,
                                            changes::CommentStore& comments,
                                            merge::Conflicts& conflicts) {
  Reads r;
  r.findChange = [&changes](const Context& ctx, std::string_view slug, int64_t num) {
    return changes.findChange(ctx, slug, num);
  };
  r.changeComments = [&comments](const Context& ctx, const core::Change& c) {
    return comments.changeComments(ctx, c.Repo, c.Num, c.Head);
  };
  r.commitJobs = [&db](const Context& ctx, std::string_view repo, std::string_view sha) {
    return jobs::commitJobs(ctx, db, repo, sha, kJobLimit);
  };
  r.changeCommits = [&git](const Context& ctx, const core::Change& c) {
    return git::changeCommits(ctx, git, c);
  };
  r.changeIsLive = [&db, &git](const Context& ctx, const core::Change& c) {
    return deploys::changeIsLive(ctx, db, git, c);
  };
  r.changeConflicts = [&conflicts](const Context& ctx, const core::Change& c) {
    return conflicts.changeConflicts(ctx, c);
  };
  r.diffRange = [&git](const Context& ctx, std::string_view repo, std::string_view range) {
    return git::diffRange(ctx, git, repo, range);
  };
  r.commitMessage = [&git](const Context& ctx, std::string_view repo, std::string_view sha) {
    return git::commitMessage(ctx, git, repo, sha);
  };
  r.baseBranch = [&git](std::string_view slug) { return git.baseBranchFor(slug); };
  return r;
}

ChangePages::ChangePages(const render::Views& views, Reads reads)
    : views_(views), reads_(std::move(reads)) {
  // Turns a fill function into a table entry. Each call starts from an empty map, and an error
  // from fill discards whatever it had set. The etag stays empty unless the caller assigns one, as
  // commits and diff do below. The entries hold this, which is why the class must not be copied.
  auto section = [this](auto fill) {
    return render::Section{
        .locals = [this, fill](http::Request& req, const core::Change* change) -> Result<wev::Map> {
          wev::Map locals;
          // The table's signature allows a null change, but every region here describes one.
          // changeHandler passes the change it has just loaded.
          if (!change) return fail("no change");
          if (auto st = fill(req.context(), *change, locals); !st) return fail(st.error());
          return locals;
        },
        .etag = {}};
  };
  sections_["header"] = section([](const Context&, const core::Change& c, wev::Map& l) -> Status {
    headerLocals(l, c);
    return ok();
  });
  sections_["status"] = section([](const Context&, const core::Change& c, wev::Map& l) -> Status {
    statusLocals(l, c);
    return ok();
  });
  sections_["checks"] =
      section([this](const Context& ctx, const core::Change& c, wev::Map& l) -> Status {
        std::vector<core::Check> checks;
        // With no head there is no commit to look up. The list stays empty and the region reports
        // no checks instead of failing.
        if (!c.Head.empty()) {
          auto got = reads_.commitJobs(ctx, c.Repo, c.Head);
          if (!got) return fail(got.error());
          checks = std::move(*got);
        }
        checksLocals(l, checks, std::chrono::system_clock::now());
        return ok();
      });
  sections_["deployed"] =
      section([this](const Context& ctx, const core::Change& c, wev::Map& l) -> Status {
        auto states = reads_.changeIsLive(ctx, c);
        if (!states) return fail(states.error());
        deployedLocals(l, c, *states);
        return ok();
      });
  sections_["conflicts"] =
      section([this](const Context& ctx, const core::Change& c, wev::Map& l) -> Status {
        auto conflict = reads_.changeConflicts(ctx, c);
        if (!conflict) return fail(conflict.error());
        conflictLocals(l, *conflict);
        return ok();
      });
  render::Section commits =
      section([this](const Context& ctx, const core::Change& c, wev::Map& l) -> Status {
        auto commits = reads_.changeCommits(ctx, c);
        if (!commits) return fail(commits.error());
        commitsLocals(l, c, *commits, std::chrono::system_clock::now());
        return ok();
      });
  // The tag comes from the change record alone, so computing it needs no git read.
  commits.etag = [](const core::Change& c) { return commitsETag(c); };
  sections_["commits"] = std::move(commits);
  sections_["comments"] =
      section([this](const Context& ctx, const core::Change& c, wev::Map& l) -> Status {
        auto comments = reads_.changeComments(ctx, c);
        if (!comments) return fail(comments.error());
        commentsLocals(l, *comments, std::chrono::system_clock::now());
        return ok();
      });
  render::Section diff =
      section([this](const Context& ctx, const core::Change& c, wev::Map& l) -> Status {
        std::vector<git::CommitFile> files;
        if (!c.Head.empty()) {
          auto got = reads_.diffRange(ctx, c.Repo, diffRangeOf(c));
          if (!got) return fail(got.error());
          files = std::move(*got);
        }
        // False because a failed diff has already returned its error above; an empty list here
        // means there are no files to show.
        diffLocals(l, files, false);
        return ok();
      });
  diff.etag = [](const core::Change& c) { return diffETag(c); };
  sections_["diff"] = std::move(diff);
}

// Names the base by its full ref, so a tag of the same name cannot be taken for the branch. Three
// dots make git compare the head with the merge base, leaving out later work on the base: base
// main and head abc give refs/heads/main...abc. Callers check that Head is set, since git reads a
// missing right side as HEAD.
std::string ChangePages::diffRangeOf(const core::Change& change) const {
  // An unset std::function throws when called, hence the test. An unset reader and an empty answer
  // both end up as main.
  std::string base = reads_.baseBranch ? reads_.baseBranch(change.Repo) : std::string();
  if (base.empty()) base = "main";
  return "refs/heads/" + base + "..." + change.Head;
}

// Splits the path at the first slash after the prefix: /change/X/diff gives the ID X and the
// remainder diff, while /change/X and /change/X/ both leave it empty and get the full page. A
// malformed ID answers 400 and a failed lookup 500.
void ChangePages::changeHandler(http::Request& req, http::Response& resp) {
  std::string_view rest = req.path();
  if (!rest.starts_with(kPrefix)) {
    render::writeNotFound(views_, resp, req);
    return;
  }
  rest.remove_prefix(kPrefix.size());
  std::string_view id = rest;
  std::string_view remainder;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    id = rest.substr(0, slash);
    remainder = rest.substr(slash + 1);
  }
  auto ref = core::parseChangeID(id);
  if (!ref) {
    http::httpError(resp, 400, ref.error().message());
    return;
  }
  auto found = reads_.findChange(req.context(), ref->Repo, static_cast<int64_t>(ref->Num));
  if (!found) {
    http::httpError(resp, 500, found.error().message());
    return;
  }
  // The outer Result tells whether the read worked, the inner optional whether the change exists.
  if (!*found) {
    render::writeNotFound(views_, resp, req);
    return;
  }
  core::Change& change = **found;
  if (remainder.empty()) {
    changePage(req, resp, std::move(change));
    return;
  }
  // Section names are tried before commit refs, so a region's name wins over a ref spelled the
  // same way.
  if (auto it = sections_.find(remainder); it != sections_.end()) {
    render::writeSection(views_, resp, req, it->first, it->second, &change);
    return;
  }
  // commitPage writes this text into a git range, so it must pass as a commit ref first.
  if (git::okCommitRef(remainder)) {
    commitPage(req, resp, change, remainder);
    return;
  }
  render::writeNotFound(views_, resp, req);
}

// Takes the change by value because the conflict read is stored in it. Failed reads do not alter
// the 200 status.
void ChangePages::changePage(http::Request& req, http::Response& resp, core::Change change) {
  const Context& ctx = req.context();
  if (ctx.done()) return;
  ChangeReads reads;
  // The section must be spelled as in kChangeSections, or changeLocals will not raise its stale
  // flag; op only labels the log line.
  auto failed = [&](const Error& err, std::string_view op, std::string_view section) {
    log::error(ctx, err, op);
    reads.stale.insert(std::string(section));
  };
  if (auto got = reads_.changeComments(ctx, change); got) {
    reads.comments = std::move(*got);
  } else {
    failed(got.error(), "changeComments", "comments");
  }
  if (!change.Head.empty()) {
    if (auto got = reads_.commitJobs(ctx, change.Repo, change.Head); got) {
      reads.checks = std::move(*got);
    } else {
      failed(got.error(), "changeJobs", "checks");
    }
  }
  if (auto got = reads_.changeCommits(ctx, change); got) {
    reads.commits = std::move(*got);
  } else {
    failed(got.error(), "changeCommits", "commits");
  }
  if (auto got = reads_.changeIsLive(ctx, change); got) {
    reads.services = std::move(*got);
  } else {
    failed(got.error(), "changeIsLive", "deployed");
  }
  if (auto got = reads_.changeConflicts(ctx, change); got) {
    // changeLocals takes the conflict from the change, not from reads. If the read fails, the
    // value loaded with the change stays.
    change.Conflicts = std::move(*got);
  } else {
    failed(got.error(), "changeConflicts", "conflicts");
  }
  if (!change.Head.empty()) {
    if (auto got = reads_.diffRange(ctx, change.Repo, diffRangeOf(change)); got) {
      reads.files = std::move(*got);
    } else {
      failed(got.error(), "changeDiff", "diff");
    }
  }
  render::writePageStatus(views_, resp, req, 200, "change", change.ID,
                          changeLocals(change, reads, std::chrono::system_clock::now()));
}

// The three reads fail differently: without a message the commit counts as not found, a failed job
// lookup answers 500, and a failed diff still gives a page, marked as lacking it.
void ChangePages::commitPage(http::Request& req, http::Response& resp, const core::Change& change,
                             std::string_view sha) {
  const Context& ctx = req.context();
  auto message = reads_.commitMessage(ctx, change.Repo, sha);
  if (!message) {
    render::writeNotFound(views_, resp, req);
    return;
  }
  auto checks = reads_.commitJobs(ctx, change.Repo, sha);
  if (!checks) {
    http::httpError(resp, 500, checks.error().message());
    return;
  }
  std::vector<git::CommitFile> files;
  bool missing = false;
  // Compares the commit with its first parent: abc becomes abc^..abc. A root commit has no parent
  // for the left side to name.
  std::string range = fmt::format("{}^..{}", sha, sha);
  if (auto got = reads_.diffRange(ctx, change.Repo, range); got) {
    files = std::move(*got);
  } else {
    log::error(ctx, got.error(), "commitDiff");
    missing = true;
  }
  std::string title = change.ID + " " + std::string(sha.substr(0, std::min<size_t>(8, sha.size())));
  render::writePageStatus(views_, resp, req, 200, "commit", title,
                          commitLocals(change, sha, message->Author, splitMessage(message->Message),
                                       *checks, files, missing, std::chrono::system_clock::now()));
}

}  // namespace kelvane::farmer::pages
