// Queuing a commit's checks: the directories a commit touches (and their ancestors) name the
// Checkfiles to read, each Checkfile's checks become jobs with fresh run numbers, and the
// number of checks found is recorded as the head's check expectation. Inserting job rows is
// what wakes the database's assignment of jobs to boxes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"
#include "farmer/repos/task_group.h"
#include "git/git.h"

namespace kelvane::farmer::jobs {

// The check directory of a repo-relative path's directory: "web/app.css" gives "/web",
// "README" gives "/".
std::string checkDirOf(std::string_view path);

// The check directories to read for a set of changed paths: each path's directory and all its
// ancestors up to "/", sorted, without repeats.
std::vector<std::string> checkDirs(const std::vector<std::string>& changedPaths);

// Makes sure a queued job exists for each name of the directory: names that already have a
// queued job keep its run number, the others get a new run each, then the jobs are inserted
// (a job already there is left as it is). Fails with "allocateRuns existing: ",
// "allocateRuns insert: " or "insertJobsWithRuns: " and the cause.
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
  // then reads the Checkfiles of the directories they are in, queues their jobs and records
  // the check expectation in the background, on a reader counted until it ends. A reader that
  // fails logs why and stops; the head then has no expectation, which the gate reads as
  // unread.
  Status populateJobsForSHA(const Context& ctx, std::string_view repo, std::string_view sha);

  // Waits for every Checkfile reader started so far.
  void waitReaders() { readers_.wait(); }
  // Readers still running.
  int readersRunning() const { return readers_.running(); }

 private:
  void readCheckfiles(const std::string& repo, const std::string& sha,
                      const std::vector<std::string>& dirs);

  db::Querier& db_;
  const git::Git& git_;
  Context bgCtx_;
  Canceler bgCancel_;
  repos::TaskGroup readers_;  // last: joined before the rest goes
};

}  // namespace kelvane::farmer::jobs
