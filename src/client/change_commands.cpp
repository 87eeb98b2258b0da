// list, show, edit, comment, close, merge and open.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include "base/flags.h"
#include "base/strconv.h"
#include "base/subprocess.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "client/api.h"
#include "client/change_arg.h"
#include "client/commands.h"
#include "client/farmer_values.h"
#include "client/git_call.h"
#include "client/print.h"
#include "client/settings.h"
#include "client/terminal_text.h"
#include "client/user_input.h"
#include "client/wait.h"
#include "core/records.h"

namespace kelvane::client {

namespace {

using namespace std::chrono_literals;

TimePoint now() { return std::chrono::system_clock::now(); }

const char kListHelp[] =
    "usage: kelvane list [--repo R] [--all] [--json]\n"
    "Lists the repo's open changes, recent activity first: ID, title, head, last update and\n"
    "author; with --all, merged and closed ones too, with a status column. The repo is the\n"
    "current clone's unless --repo names one. --json prints the farmer's JSON instead.";
const char kShowHelp[] =
    "usage: kelvane show [--json] [ID]\n"
    "       kelvane show --wait [--timeout D] [--json] [ID]\n"
    "Shows a change: title, description, status, head, the head's checks with their pages, and\n"
    "the comments. Without ID, the change of the checked-out branch. With --wait, first waits\n"
    "until the head's checks finish (in the change's worktree: the commit checked out there),\n"
    "reporting each check as it ends, and exits nonzero unless the head is green. --json\n"
    "prints the farmer's JSON of the change instead of the text.\n"
    "Options come before ID.";
const char kEditHelp[] =
    "usage: kelvane edit [ID]\n"
    "Sets a change's title and description: the first line is the title, the rest the\n"
    "description. Read from standard input when it is not a terminal, else edited in $EDITOR.";
const char kCommentHelp[] =
    "usage: kelvane comment [ID]\n"
    "       kelvane comment edit <N>\n"
    "       kelvane comment delete <N>\n"
    "Adds a comment to a change (body on standard input, else in $EDITOR). Posted from the\n"
    "change's worktree, it records the commit you read. `comment edit` rewrites and `comment\n"
    "delete` retracts your own comment number N, as `kelvane show` prints them.";
const char kCommentEditHelp[] =
    "usage: kelvane comment edit <N>\n"
    "Rewrites your comment number N (body on standard input, else in $EDITOR).";
const char kCommentDeleteHelp[] =
    "usage: kelvane comment delete <N>\n"
    "Retracts your comment number N, without asking.";
const char kCloseHelp[] =
    "usage: kelvane close [ID]\n"
    "Closes a change without merging it.";
const char kMergeHelp[] =
    "usage: kelvane merge [ID]\n"
    "Squash-merges a change into its repo's base branch, once its checks are green, it has no\n"
    "conflicts and its title follows the commit convention. Waits as long as the merge takes.";
const char kOpenHelp[] =
    "usage: kelvane open [ID]\n"
    "Prints the change's page address and opens it in $BROWSER (xdg-open when unset).";

void printTable(const std::string& rows) { std::cout << alignTabs(rows) << std::flush; }

// "T\n\nB" -> {"T", "B"}: the first line is the title, the rest the body, each trimmed.
std::pair<std::string, std::string> splitMessage(std::string_view text) {
  // Trimming the whole text first keeps leading blank lines from yielding an empty title:
  // "\n\nT\nB" gives {"T", "B"}. Blank text gives two empty strings, which edit refuses.
  text = trimSpace(text);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {std::string(text), ""};
  return {std::string(trimSpace(text.substr(0, nl))), std::string(trimSpace(text.substr(nl + 1)))};
}

// Called before a session is opened, so a bad argument costs no request. The path is built from
// the parsed number, not the user's text, so no stray character can reach the URL; zero, negatives
// and non-numbers are refused.
Result<std::string> commentPath(const Args& args) {
  if (args.size() != 1) {
    return fail(
        "name a comment, as in `kelvane comment edit 42`; `kelvane show` prints the numbers");
  }
  auto n = parseInt(args[0]);
  if (!n || *n <= 0) return fail(args[0] + " is not a comment number");
  return "/api/comments/" + std::to_string(*n);
}

// The commit the reviewer has in front of them: HEAD, when this is the change's own worktree.
std::string reviewedHead(std::string_view id) {
  // id must already be canonical, as changeID returns it. A branch that is no change ID
  // canonicalises to "", which matches no ID, so the comment is then posted without a SHA.
  if (canonicalID(currentBranch()) != id) return "";
  return headCommit();
}

// Keeps a refused comment's body in a file and says how to send it again; "" if it cannot.
std::string draftNote(std::string_view id, std::string_view body) {
  const char* tmp = ::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvane-comment-XXXXXX";
  // mkstemp replaces the six X's inside path itself, so path names the real file from here on and
  // can go into the retry command.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return "";
  bool whole = true;
  // write may take less than it was given: of 10000 bytes it may accept 4096, and the next pass
  // sends the other 5904. Zero or an error ends the loop with whole false.
  while (!body.empty()) {
    ssize_t n = ::write(fd, body.data(), body.size());
    if (n <= 0) {
      whole = false;
      break;
    }
    body.remove_prefix(static_cast<size_t>(n));
  }
  // close stands first in the test so that the descriptor is released even after a failed write.
  // Its own result counts too, since some file systems report a write error only then; the note
  // must not point to an incomplete file.
  if (::close(fd) != 0 || !whole) return "";
  return "\n\tretry: kelvane comment " + std::string(id) + " < " + path;
}

// Turns the farmer's "head is <commit>" refusal into advice; the body is never lost.
Error reviewRefused(std::string_view id, std::string_view sha, std::string_view body,
                    const Error& err) {
  // exchange in api.cpp puts the request path and ": " before the farmer's message, so this must
  // equal the path that comment posts to, followed by the farmer's wording.
  const std::string prefix = "/api/changes/" + std::string(id) + "/comments: head is ";
  std::string note = draftNote(id, body);
  const std::string& msg = err.message();
  std::string head;
  if (msg.starts_with(prefix))
    head = std::string(trimSpace(std::string_view(msg).substr(prefix.size())));
  // Any other failure, such as a timeout, keeps its own message and cause and gains only the retry
  // note. head must pass checkCommit before it is given to git below.
  if (head.empty() || !checkCommit(head)) return Error(msg + note, err);
  std::string head7 = shortHead(head);
  if (sha.empty()) {
    return errorf(
        "{} is at {}, and this is not its worktree; `kelvane checkout {}` and read it there{}", id,
        head7, id, note);
  }
  std::string sha7 = shortHead(sha);
  // git exits 0 when sha is an ancestor of head, 1 when it is not, and with another code when it
  // cannot tell. If you read A and the head is now B on top of A, that is 0 and a pull helps; if A
  // was amended into B, it is 1.
  GitOutcome o = runGit({.args = {"merge-base", "--is-ancestor", std::string(sha), head}});
  if (o.status) {
    return errorf(
        "{} has moved to {} since you read {}; pull, then decide whether it changes your review{}",
        id, head7, sha7, note);
  }
  if (o.exitCode == 1) {
    return errorf("{} is at {} and your {} is not on it, so pulling will not help{}", id, head7,
                  sha7, note);
  }
  // Most often the new head has not been fetched yet: git cannot answer, which is not "no".
  return errorf(
      "{} is at {}; could not tell whether your {} is on it ({}); fetch, then decide "
      "whether it changes your review{}",
      id, head7, sha7, o.status.error().message(), note);
}

Status commentEdit(const Args& args) {
  FlagSet fs("comment edit");
  if (auto st = fs.parseCommand(args, kCommentEditHelp); !st) return st;
  auto path = commentPath(fs.args());
  if (!path) return fail(path.error());
  auto s = newClient("");
  if (!s) return fail(s.error());
  auto old = s->client.call<core::Comment>("GET", *path);
  if (!old) return fail(old.error());
  auto text = editedBody(old->Body);
  if (!text) return fail(text.error());
  if (trimSpace(*text).empty()) {
    return fail("aborting: empty body; `kelvane comment delete` removes one");
  }
  // Compared trimmed because editors commonly end a file with a newline: "Done" and "Done\n" count
  // as the same, and no PATCH is sent.
  if (trimSpace(*text) == trimSpace(old->Body)) {
    std::cerr << "unchanged\n";
    return ok();
  }
  auto edited = s->client.call<core::Comment>("PATCH", *path, {}, jsonObject({{"Body", *text}}));
  if (!edited) return fail(edited.error());
  std::cerr << "edited comment " << edited->ID << '\n';
  return ok();
}

Status commentDelete(const Args& args) {
  FlagSet fs("comment delete");
  if (auto st = fs.parseCommand(args, kCommentDeleteHelp); !st) return st;
  auto path = commentPath(fs.args());
  if (!path) return fail(path.error());
  auto s = newClient("");
  if (!s) return fail(s.error());
  if (auto st = s->client.send("DELETE", *path, std::nullopt); !st) return st;
  std::cerr << "deleted comment " << path->substr(path->rfind('/') + 1) << '\n';
  return ok();
}

void openBrowser(const std::string& url) {
  const char* env = ::getenv("BROWSER");
  std::string browser = env != nullptr && *env != '\0' ? env : "xdg-open";
  auto [ctx, cancel] = withTimeout(Context::background(), 5s);
  // BROWSER becomes part of the shell script, so it may carry arguments, while the address arrives
  // as $1 and the shell does not interpret its characters. The second "sh" fills $0. Output goes
  // to standard error so that standard output holds just the address.
  ProcessResult r = runProcess(
      ctx, {.argv = {"sh", "-c", browser + " \"$1\"", "sh", url}, .outputFd = STDERR_FILENO});
  if (!r.ok()) {
    std::cerr << "kelvane: running " << browser << ": " << r.status.error().message() << '\n';
  }
}

}  // namespace

Status list(const Args& args) {
  FlagSet fs("list");
  std::string repo;
  bool all = false, json = false;
  fs.stringVar(&repo, "repo", "repo slug (default: the cwd clone's)");
  fs.boolVar(&all, "all", "include merged and closed changes");
  fs.boolVar(&json, "json", "print the farmer's JSON");
  if (auto st = fs.parseCommand(args, kListHelp); !st) return st;
  auto s = newClient(repo);
  if (!s) return fail(s.error());
  if (s->repo.empty()) return fail("no repo; use --repo");
  Query q{{"repo", s->repo}};
  // Without --all the farmer does the filtering; with it the key is left out, so no status is
  // asked for.
  if (!all) q["status"] = std::string(core::kChangeInProgress);
  if (json) return printJSON<std::vector<core::Change>>(std::cout, s->client, "/api/changes", q);
  auto changes = s->client.call<std::vector<core::Change>>("GET", "/api/changes", q);
  if (!changes) return fail(changes.error());
  // Only --all mixes statuses, so only then does a row say its own.
  std::string rows =
      all ? "ID\tStatus\tTitle\tHead\tUpdated\tAuthor\n" : "ID\tTitle\tHead\tUpdated\tAuthor\n";
  TimePoint t = now();
  for (const core::Change& c : *changes) {
    // Cells must follow the header's order, and the Status cell depends on all exactly as the
    // header does; otherwise the columns shift.
    rows += shown(c.ID) + "\t" + (all ? shown(c.Status) + "\t" : "") + shown(c.Title) + "\t" +
            shortHead(shown(c.Head)) + "\t" + ago(c.UpdatedAt, t) + "\t" + shown(c.Author) + "\n";
  }
  printTable(rows);
  return ok();
}

Status show(const Args& args) {
  FlagSet fs("show");
  bool wait = false, json = false;
  std::chrono::nanoseconds timeout = 10min;
  fs.boolVar(&wait, "wait", "block until the head's checks finish");
  fs.durationVar(&timeout, "timeout", "how long --wait blocks before giving up");
  fs.boolVar(&json, "json", "print the farmer's JSON");
  if (auto st = fs.parseCommand(args, kShowHelp); !st) return st;
  auto s = newClient("");
  if (!s) return fail(s.error());
  auto id = changeID(s->repo, fs.args());
  if (!id) return fail(id.error());
  // Without --wait, both forms of output succeed whatever the checks say; headVerdict is applied
  // only after a wait.
  if (!wait && json) return printJSON<core::Change>(std::cout, s->client, "/api/changes/" + *id);
  if (!wait) {
    auto c = s->client.call<core::Change>("GET", "/api/changes/" + *id);
    if (!c) return fail(c.error());
    printChange(std::cout, *c, s->client.Base, now());
    std::cout << std::flush;
    return ok();
  }
  // In the change's worktree, wait for the commit the user has, not whatever the farmer saw.
  std::string sha;
  // equalFold lets a branch in another case, such as ci-1 for CI-1, count as the change's
  // worktree. Elsewhere sha stays empty, and waitForHead is given no commit of the user's.
  if (equalFold(currentBranch(), *id)) sha = headCommit();
  // Progress goes to standard error, so standard output carries the change or its JSON alone.
  Progress progress(std::cerr);
  WaitOutcome w = waitForHead(s->client, *id, sha, timeout, progress);
  // No change means there is nothing to print. When a change did come back, it is printed even if
  // the wait failed, and w.status is returned only after that.
  if (!w.change) return w.status;
  if (json) {
    std::cout << shownJSON(w.json);
  } else {
    printChange(std::cout, *w.change, s->client.Base, now());
  }
  std::cout << std::flush;
  if (!w.status) return w.status;
  return headVerdict(*w.change);
}

Status edit(const Args& args) {
  FlagSet fs("edit");
  if (auto st = fs.parseCommand(args, kEditHelp); !st) return st;
  auto s = newClient("");
  if (!s) return fail(s.error());
  auto id = changeID(s->repo, fs.args());
  if (!id) return fail(id.error());
  const std::string path = "/api/changes/" + *id;
  auto c = s->client.call<core::Change>("GET", path);
  if (!c) return fail(c.error());
  // The blank line between them lets splitMessage take the two apart again: "Fix" and "Why" become
  // "Fix\n\nWhy" and come back as {"Fix", "Why"}.
  auto text = editedBody(c->Title + "\n\n" + c->Body);
  if (!text) return fail(text.error());
  auto [title, body] = splitMessage(*text);
  if (title.empty()) return fail("aborting: empty title");
  if (title == c->Title && body == c->Body) {
    std::cerr << "unchanged\n";
    return ok();
  }
  auto updated = s->client.call<core::Change>("PATCH", path, {},
                                              jsonObject({{"Title", title}, {"Body", body}}));
  if (!updated) return fail(updated.error());
  std::cerr << "updated " << updated->ID << '\n';
  return ok();
}

Status comment(const Args& args) {
  // edit and delete are recognised only as the very first word, before flags are parsed, and the
  // rest is passed on without that word.
  if (!args.empty() && args[0] == "edit") return commentEdit(Args(args.begin() + 1, args.end()));
  if (!args.empty() && args[0] == "delete") {
    return commentDelete(Args(args.begin() + 1, args.end()));
  }
  FlagSet fs("comment");
  if (auto st = fs.parseCommand(args, kCommentHelp); !st) return st;
  auto s = newClient("");
  if (!s) return fail(s.error());
  auto id = changeID(s->repo, fs.args());
  if (!id) return fail(id.error());
  auto body = editedBody("");
  if (!body) return fail(body.error());
  if (trimSpace(*body).empty()) return fail("aborting: empty body");
  std::string sha = reviewedHead(*id);
  // With no commit to record, the SHA field is left out rather than sent empty.
  std::string req =
      sha.empty() ? jsonObject({{"Body", *body}}) : jsonObject({{"Body", *body}, {"SHA", sha}});
  auto posted = s->client.call<core::Comment>("POST", "/api/changes/" + *id + "/comments", {}, req);
  // The body is passed along so that reviewRefused can try to save it as a draft, whatever the
  // failure was; sha picks the advice.
  if (!posted) return fail(reviewRefused(*id, sha, *body, posted.error()));
  std::cerr << "posted comment " << posted->ID << " to " << *id << '\n';
  return ok();
}

Status close(const Args& args) {
  FlagSet fs("close");
  if (auto st = fs.parseCommand(args, kCloseHelp); !st) return st;
  auto s = newClient("");
  if (!s) return fail(s.error());
  auto id = changeID(s->repo, fs.args());
  if (!id) return fail(id.error());
  auto c = s->client.call<core::Change>("PATCH", "/api/changes/" + *id, {},
                                        jsonObject({{"Status", core::kChangeClosed}}));
  if (!c) return fail(c.error());
  std::cerr << "closed " << c->ID << '\n';
  return ok();
}

Status merge(const Args& args) {
  FlagSet fs("merge");
  if (auto st = fs.parseCommand(args, kMergeHelp); !st) return st;
  auto s = newClient("");
  if (!s) return fail(s.error());
  // Must be set before the call below; zero lifts the 30-second default for this session's client
  // alone.
  s->client.Timeout = std::chrono::nanoseconds(0);  // a merge takes as long as it takes
  auto id = changeID(s->repo, fs.args());
  if (!id) return fail(id.error());
  // Sends a JSON null as the body: exchange adds Content-Type only when a body is given, so
  // leaving it out would change the request.
  auto c = s->client.call<core::Change>("POST", "/api/changes/" + *id + "/merge", {},
                                        std::string("null"));
  if (!c) return fail(c.error());
  // substr from 0 cannot throw, so a short or empty MergeSHA is printed as it is.
  std::cerr << "merged " << c->ID << " as " << c->MergeSHA.substr(0, 7) << '\n';
  return ok();
}

Status open(const Args& args) {
  FlagSet fs("open");
  if (auto st = fs.parseCommand(args, kOpenHelp); !st) return st;
  // discover suffices: no request to the farmer's API is made here, so no token is needed.
  auto found = discover();
  if (!found) return fail(found.error());
  auto id = changeID(found->repo, fs.args());
  if (!id) return fail(id.error());
  std::string url = found->base.url("/change/" + *id);
  // Printed and flushed before the browser starts, so the address is there to copy even if the
  // launch fails, which openBrowser only reports.
  std::cout << url << '\n' << std::flush;
  openBrowser(url);
  return ok();
}

}  // namespace kelvane::client
