// Queuing a commit's checks: the directories a commit touches (and their ancestors) name the
// Checkfiles to read, each Checkfile's checks become jobs with fresh run numbers, and the
// number of checks found is recorded as the head's check expectation. Inserting job rows is
// what wakes the database's assignment of jobs to boxes. A Checkfile that cannot be read
// (one that does not parse, a link, a directory no box could name back) stands among the
// head's checks as a check in state error, so the head reads red instead of never being read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "db/pool.h"
#include "git/git.h"

namespace kelvane::farmer::jobs {

// The check directory of a repo-relative path's directory: "web/app.css" gives "/web",
// "README" gives "/".
std::string checkDirOf(std::string_view path);

// The check directories to read for a set of changed paths: each path's directory and all its
// ancestors up to "/", sorted, without repeats.
std::vector<std::string> checkDirs(const std::vector<std::string>& changedPaths);

// The largest Checkfile read, the longest check directory and check name queued (the
// database's indexes hold the four fields of a job together, up to about 2,700 bytes).
inline constexpr size_t kMaxCheckfileBytes = 1 << 20;
inline constexpr size_t kMaxCheckDirBytes = 1024;
inline constexpr size_t kMaxCheckNameBytes = 256;

// Why no box could run checks in the check directory dir, or "" when one can: a control
// character or a byte that is not UTF-8 (a box echoes the directory back in every poll and
// report, which refuse them), an empty, "." or ".." element, or a path longer than
// kMaxCheckDirBytes.
std::string badDirReason(std::string_view dir);

// The name under which a Checkfile that cannot be read stands in its directory.
inline constexpr std::string_view kCheckfileCheck = "Checkfile";

// A Checkfile of a head that cannot be read or parsed.
struct CheckfileError {
  std::string dir;  // its check directory, made printable ("/a\x01b")
  size_t line = 0;  // the line it failed at, 0 when the whole file is at fault
  std::string reason;
  bool operator==(const CheckfileError&) const = default;

  // "web/Checkfile:3: bad line: x" or "web/Checkfile: Checkfile is a symbolic link; ...":
  // what the pusher sees, and the check's description and output.
  std::string text() const;
};

// The checks one readable Checkfile names.
struct DirChecks {
  std::string dir;  // check directory
  std::vector<std::string> names;
  bool operator==(const DirChecks&) const = default;
};

// What the Checkfiles of a set of check directories say at a commit, in the order git lists
// them.
struct HeadCheckfiles {
  std::vector<DirChecks> checks;
  std::vector<CheckfileError> errors;
};

// Reads and parses the Checkfiles of dirs at sha with a few git runs, however many there are.
// Only a failure to ask git is an error; what is wrong with a Checkfile is in errors.
Result<HeadCheckfiles> readHeadCheckfiles(const Context& ctx, const git::Git& git,
                                          std::string_view repo, std::string_view sha,
                                          const std::vector<std::string>& dirs);

// Records a Checkfile that cannot be read as a finished run of its check (kCheckfileCheck in
// its directory) in state error, its text as description and output; once per head. Fails
// with "recording Checkfile error: <cause>".
Status recordCheckfileError(const Context& ctx, db::Querier& db, std::string_view repo,
                            std::string_view sha, const CheckfileError& err);

// How a head's Checkfile reader is getting on, for whoever waits to tell the pusher.
class CheckfileReading {
 public:
  enum class State { kReading, kRead, kFailed };
  struct Outcome {
    State state = State::kReading;
    std::vector<CheckfileError> errors;  // when kRead
  };

  // Waits until the reader has read and parsed every Checkfile (its jobs may still be on their
  // way) or has failed, or until deadline, whichever comes first.
  Outcome waitUntil(std::chrono::steady_clock::time_point deadline);

  void read(std::vector<CheckfileError> errors);
  void failed();

 private:
  std::mutex mu_;  // guards outcome_
  std::condition_variable cond_;
  Outcome outcome_;
};

// Makes sure a queued job exists for each name of the directory: names that already have a
// queued job keep its run number, the others get a new run each, then the jobs are inserted
// (a job already there is left as it is). Fails with "reading existing runs: ",
// "inserting runs: " or "inserting jobs: " and the cause.
Status upsertJobs(const Context& ctx, db::Querier& db, std::string_view repo, std::string_view sha,
                  std::string_view dir, const std::vector<std::string>& names);

class JobQueue {
 public:
  // git gives each repo's base branch (from the registry) and reads its history.
  JobQueue(db::Querier& db, const git::Git& git);
  // Cancels the Checkfile readers still running and waits for them.
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues the checks of a commit. Lists the files the commit changed since its merge base
  // with the repo's base branch (the only failure returned: "listing changed files: <cause>"),
  // then reads the Checkfiles of the directories they are in, queues their jobs, records the
  // Checkfiles that cannot be read and the check expectation (jobs plus errors) in the
  // background, on a reader counted until it ends. The answer follows the reader, so a caller
  // can wait to tell what was wrong. A reader that cannot ask git or the database logs why and
  // stops; the head then has no expectation, which the gate reads as unread.
  Result<std::shared_ptr<CheckfileReading>> populateJobsForSHA(const Context& ctx,
                                                               std::string_view repo,
                                                               std::string_view sha);

  // Waits for every Checkfile reader started so far.
  void waitReaders() { readers_.wait(); }
  // Readers still running.
  int readersRunning() const { return readers_.running(); }

 private:
  void readCheckfiles(const std::string& repo, const std::string& sha,
                      const std::vector<std::string>& dirs, CheckfileReading& reading);

  db::Querier& db_;
  const git::Git& git_;
  Context bgCtx_;
  Canceler bgCancel_;
  TaskGroup readers_;  // last: joined before the rest goes
};

}  // namespace kelvane::farmer::jobs
