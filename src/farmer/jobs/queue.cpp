/*
 * Turns a commit into queued check jobs. populateJobsForSHA lists the changed files on the
 * caller's thread and hands their directories to a background reader. The reader parses the
 * Checkfiles with readHeadCheckfiles, publishes what was wrong through the shared
 * CheckfileReading, then writes the jobs, the error rows and, last, the expectation. Readers run
 * under the queue's own context, which the destructor cancels before it waits for them.
 */
#include "farmer/jobs/queue.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "base/unicode.h"
#include "core/checkfile.h"
#include "core/jobname.h"
#include "farmer/jobs/expectation.h"
#include "farmer/queries.h"
#include "git/history.h"
#include "git/reads.h"
#include "log/log.h"

namespace kelvane::farmer::jobs {

namespace {

constexpr std::string_view kCheckfile = "Checkfile";

// "/web" and "Checkfile" give "web/Checkfile"; "/" gives "Checkfile".
std::string checkfilePath(std::string_view dir) {
  if (dir == "/") return std::string(kCheckfile);
  // dir has to start with "/": the first byte is dropped unseen, since git's paths are relative to
  // the root.
  return std::string(dir.substr(1)) + "/" + std::string(kCheckfile);
}

// The longest text shown for one Checkfile's directory or reason.
constexpr size_t kMaxShownBytes = 1024;

// text made printable and cut, at a character's edge, to kMaxShownBytes.
std::string shown(std::string_view text) {
  std::string out = core::printableText(text);
  if (out.size() <= kMaxShownBytes) return out;
  size_t end = 0;
  while (true) {
    size_t size = decodeRune(std::string_view(out).substr(end)).size;
    // Three bytes are kept for the dots. With ASCII text end stops at 1021, giving 1024 in all; a
    // two-byte character at 1020 would reach 1022, so it is left out whole. The text is longer
    // than the limit here, so the loop breaks before running off its end.
    if (end + size > kMaxShownBytes - 3) break;
    end += size;
  }
  out.resize(end);
  return out + "...";
}

}  // namespace

std::string badDirReason(std::string_view dir) {
  if (!core::isJobText(dir)) {
    return "its directory's name has a control character or is not UTF-8, which no box can "
           "report back; rename the directory";
  }
  // Starts past the leading slash, so "/" has no elements and passes. In "/a//b" the second round
  // starts at 3, finds a slash right there and refuses the empty element.
  for (size_t i = 1; i < dir.size();) {
    size_t slash = dir.find('/', i);
    if (slash == std::string_view::npos) slash = dir.size();
    std::string_view elem = dir.substr(i, slash - i);
    if (elem.empty() || elem == "." || elem == "..") {
      return "its directory's path has an empty, \".\" or \"..\" element, which git cannot "
             "check out; rename the directory";
    }
    i = slash + 1;
  }
  if (dir.size() > kMaxCheckDirBytes) {
    return fmt::format("its directory's path is longer than {} bytes; shorten it",
                       kMaxCheckDirBytes);
  }
  return "";
}

std::string CheckfileError::text() const {
  std::string out = checkfilePath(dir);
  if (line > 0) out += ":" + std::to_string(line);
  return out + ": " + reason;
}

Result<HeadCheckfiles> readHeadCheckfiles(const Context& ctx, const git::Git& git,
                                          std::string_view repo, std::string_view sha,
                                          const std::vector<std::string>& dirs) {
  std::vector<std::string> candidates;
  candidates.reserve(dirs.size());
  for (const std::string& d : dirs) candidates.push_back(checkfilePath(d));
  auto listed = git::treeEntries(ctx, git, repo, sha, candidates);
  if (!listed) return fail("listing Checkfiles", listed.error());
  // The binary search below needs this order.
  std::sort(candidates.begin(), candidates.end());

  HeadCheckfiles head;
  // Errors keep the place of their Checkfile in git's listing, as the pusher reads the tree.
  std::vector<std::pair<size_t, CheckfileError>> errors;
  // Directory and reason both pass through shown, so an error's dir may differ from the real
  // directory and cannot be used to find it in git.
  auto refuse = [&](size_t at, std::string_view dir, size_t line, std::string_view reason) {
    errors.emplace_back(at,
                        CheckfileError{.dir = shown(dir), .line = line, .reason = shown(reason)});
  };
  // The Checkfiles to read: their places, directories and objects.
  std::vector<size_t> places;
  // These grow together with places: index i means the same Checkfile in all three, and blobs is
  // read by that index too, so it has to follow the order of oids.
  std::vector<std::string> fileDirs, oids;
  for (size_t at = 0; at < listed->size(); at++) {
    const git::TreeEntry& e = (*listed)[at];
    // A directory named Checkfile lists the files under it: only the entries asked for count.
    if (!std::binary_search(candidates.begin(), candidates.end(), e.path)) continue;
    const std::string dir = checkDirOf(e.path);
    // The directory is judged before the entry's type, so a link in a bad directory is reported
    // for the directory, and no job is queued under a name a box cannot send back.
    if (std::string why = badDirReason(dir); !why.empty()) {
      refuse(at, dir, 0, why);
    } else if (e.type == "commit") {
      // A submodule's entry names a commit of another repository, so there is no blob to read.
      refuse(at, dir, 0, "Checkfile is a submodule; it must be a file");
    } else if (e.mode == "120000") {
      // Git stores a link as a blob holding the target's path. Unless the mode is tested before
      // the type, that path would be parsed as checks.
      refuse(at, dir, 0, "Checkfile is a symbolic link; it must be a file");
    } else if (e.type != "blob") {
      refuse(at, dir, 0, "Checkfile is a " + e.type + "; it must be a file");
    } else {
      places.push_back(at);
      fileDirs.push_back(dir);
      oids.push_back(e.oid);
    }
  }
  auto blobs = git::blobContents(ctx, git, repo, oids, kMaxCheckfileBytes);
  if (!blobs) return fail("reading Checkfiles", blobs.error());
  for (size_t i = 0; i < blobs->size(); i++) {
    const git::BlobContent& b = (*blobs)[i];
    const std::string& dir = fileDirs[i];
    if (!b.found) {
      refuse(places[i], dir, 0, "Checkfile's content is not in the repository; push it again");
      continue;
    }
    if (b.tooLarge) {
      refuse(places[i], dir, 0,
             fmt::format("Checkfile is larger than {} KiB", kMaxCheckfileBytes / 1024));
      continue;
    }
    // Handed to parseCheckfile to be set to the failing line; left at 0, the error's text shows no
    // line number.
    size_t line = 0;
    auto checks = core::parseCheckfile(b.content, line);
    if (!checks) {
      refuse(places[i], dir, line, checks.error().message());
      continue;
    }
    DirChecks dc{.dir = dir};
    for (const auto& [name, command] : *checks) dc.names.push_back(name);
    auto tooLong = [](const std::string& n) { return n.size() > kMaxCheckNameBytes; };
    // One name over the limit refuses the whole Checkfile: none of its checks are queued, and it
    // counts as a single error.
    if (std::any_of(dc.names.begin(), dc.names.end(), tooLong)) {
      refuse(places[i], dir, 0,
             fmt::format("a check name is longer than {} characters", kMaxCheckNameBytes));
      continue;
    }
    head.checks.push_back(std::move(dc));
  }
  // Errors come from two passes, first tree entries, then contents. A parse error at place 0 and a
  // link at place 1 are gathered as 1, 0 and put back as 0, 1.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [at, err] : errors) head.errors.push_back(std::move(err));
  return head;
}

// The row is filed under err.dir, the printable form, so even a directory with control characters
// in its name gets one.
Status recordCheckfileError(const Context& ctx, db::Querier& db, std::string_view repo,
                            std::string_view sha, const CheckfileError& err) {
  const std::string text = err.text();
  auto r = db.query(ctx, sql("insert_checkfile_error"),
                    {repo, sha, err.dir, kCheckfileCheck, text, db::Param::bytes(text + "\n")});
  if (!r) return fail("recording Checkfile error", r.error());
  return {};
}

CheckfileReading::Outcome CheckfileReading::waitUntil(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so a reader that has already ended is not missed. At
  // the deadline the outcome still says kReading.
  cond_.wait_until(lock, deadline, [this] { return outcome_.state != State::kReading; });
  return outcome_;
}

// readCheckfiles calls either this or failed() before it touches the database; without one of
// them, waiters would sleep until their deadline.
void CheckfileReading::read(std::vector<CheckfileError> errors) {
  {
    std::lock_guard lock(mu_);
    outcome_ = Outcome{.state = State::kRead, .errors = std::move(errors)};
  }
  cond_.notify_all();
}

void CheckfileReading::failed() {
  {
    std::lock_guard lock(mu_);
    outcome_.state = State::kFailed;
  }
  cond_.notify_all();
}

std::string checkDirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return "/" + std::string(path.substr(0, slash));
}

std::vector<std::string> checkDirs(const std::vector<std::string>& changedPaths) {
  std::vector<std::string> dirs;
  for (const std::string& p : changedPaths) {
    // Climbs by treating each directory as a path: "web/css/app.css" gives "/web/css", then
    // "/web", then "/", which ends the loop. Without substr(1) the slashes would pile up to "//",
    // which maps to itself, and the loop would not end.
    for (std::string d = checkDirOf(p);; d = checkDirOf(d.substr(1))) {
      dirs.push_back(d);
      if (d == "/") break;
    }
  }
  // Files of one directory and shared ancestors repeat, and unique drops only neighbours, so
  // sorting comes first.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

// runs collects each name's run, first from the database and then from the newly made ones. With
// names lint and test, and test queued as run 7, only lint is fresh; if it gets run 8, ids is {8,
// 7}.
Status upsertJobs(const Context& ctx, db::Querier& db, std::string_view repo, std::string_view sha,
                  std::string_view dir, const std::vector<std::string>& names) {
  auto existing =
      db.query(ctx, sql("fetch_existing_run_ids"), {repo, sha, dir, db::Param::textArray(names)});
  if (!existing) return fail("reading existing runs", existing.error());
  std::map<std::string, int64_t, std::less<>> runs;
  for (const db::Row& r : *existing) {
    std::string name;
    int64_t run = 0;
    if (auto st = r.scan(name, run); !st) return fail("reading existing runs", st.error());
    runs[name] = run;
  }
  std::vector<std::string> fresh;
  for (const std::string& n : names) {
    if (!runs.contains(n)) fresh.push_back(n);
  }
  if (!fresh.empty()) {
    auto made = db.query(ctx, sql("insert_runs"), {repo, sha, dir, db::Param::textArray(fresh)});
    if (!made) return fail("inserting runs", made.error());
    for (const db::Row& r : *made) {
      std::string name;
      int64_t run = 0;
      if (auto st = r.scan(name, run); !st) return fail("inserting runs", st.error());
      runs[name] = run;
    }
  }
  if (names.empty()) return {};
  std::vector<int64_t> ids;
  ids.reserve(names.size());
  // ids must match names place by place, as the query gets them as two parallel arrays. This
  // relies on insert_runs having returned a row for each fresh name.
  for (const std::string& n : names) ids.push_back(runs[n]);
  auto ins = db.query(ctx, sql("insert_jobs"),
                      {repo, sha, dir, db::Param::textArray(names), db::Param::int64Array(ids)});
  if (!ins) return fail("inserting jobs", ins.error());
  return {};
}

JobQueue::JobQueue(db::Querier& db, const git::Git& git)
    : db_(db), git_(git), bgCtx_(Context::background()) {
  auto [ctx, cancel] = withCancel(Context::background());
  bgCtx_ = ctx;
  bgCancel_ = std::move(cancel);
}

JobQueue::~JobQueue() {
  // Cancelling first lets the readers give up early; waiting then keeps this object alive while
  // they still use its members.
  bgCancel_.cancel();
  readers_.wait();
}

Result<std::shared_ptr<CheckfileReading>> JobQueue::populateJobsForSHA(const Context& ctx,
                                                                       std::string_view repo,
                                                                       std::string_view sha) {
  // Only this listing runs under the caller's ctx. The reader outlives the call, which is why it
  // takes copies of repo and sha.
  auto changed = git::changedFiles(ctx, git_, repo, git_.baseBranchFor(repo), sha);
  if (!changed) return fail("listing changed files", changed.error());
  // Owned by the caller and the reader together, so either may let go first.
  auto reading = std::make_shared<CheckfileReading>();
  // Counted from here until the reader ends, whichever way it ends.
  readers_.go([this, reading, repo = std::string(repo), sha = std::string(sha),
               dirs = checkDirs(*changed)] { readCheckfiles(repo, sha, dirs, *reading); });
  return reading;
}

void JobQueue::readCheckfiles(const std::string& repo, const std::string& sha,
                              const std::vector<std::string>& dirs, CheckfileReading& reading) {
  const Context& ctx = bgCtx_;
  auto head = readHeadCheckfiles(ctx, git_, repo, sha, dirs);
  if (!head) {
    // The step ("listing Checkfiles", "reading Checkfiles") leads the error's text.
    log::error(ctx, head.error(), "readCheckfiles");
    reading.failed();
    return;
  }
  // Published before any job is written, so whoever waits does not also wait for the database. The
  // errors are copied, as the loop below still needs them.
  reading.read(head->errors);
  int64_t total = 0;
  for (const DirChecks& dc : head->checks) {
    if (auto s = upsertJobs(ctx, db_, repo, sha, dc.dir, dc.names); !s) {
      log::error(ctx, s.error(), "upsertJobs");
      // Jobs already queued for earlier directories stay, but no expectation is written in this
      // run.
      return;
    }
    total += static_cast<int64_t>(dc.names.size());
  }
  for (const CheckfileError& err : head->errors) {
    log::printkv(ctx, "at", "readCheckfiles", "outcome", "checkfile_error", "repo", repo, "sha",
                 sha, "error", err.text());
    if (auto s = recordCheckfileError(ctx, db_, repo, sha, err); !s) {
      log::error(ctx, s.error(), "recordCheckfileError");
      return;
    }
    // An error has a row of its own, so it counts as one check: Checkfiles naming 3 and 2 checks
    // plus one unreadable give 6.
    total++;
  }
  // Written after the rows it counts, so the number does not stand before its checks do. A total
  // of 0 is recorded too, which marks the head as read.
  if (auto s = recordCheckExpectation(ctx, db_, repo, sha, total); !s) {
    log::error(ctx, s.error(), "recordCheckExpectation");
  }
}

}  // namespace kelvane::farmer::jobs
