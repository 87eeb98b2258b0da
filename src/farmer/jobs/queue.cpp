#include "farmer/jobs/queue.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "core/checkfile.h"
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
  return std::string(dir.substr(1)) + "/" + std::string(kCheckfile);
}

}  // namespace

std::string checkDirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return "/" + std::string(path.substr(0, slash));
}

std::vector<std::string> checkDirs(const std::vector<std::string>& changedPaths) {
  std::vector<std::string> dirs;
  for (const std::string& p : changedPaths) {
    for (std::string d = checkDirOf(p);; d = checkDirOf(d.substr(1))) {
      dirs.push_back(d);
      if (d == "/") break;
    }
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

Status upsertJobs(const Context& ctx, db::Querier& db, std::string_view repo, std::string_view sha,
                  std::string_view dir, const std::vector<std::string>& names) {
  auto existing =
      db.query(ctx, sql("fetch_existing_run_ids"), {repo, sha, dir, db::Param::textArray(names)});
  if (!existing) return fail("allocateRuns existing", existing.error());
  std::map<std::string, int64_t, std::less<>> runs;
  for (const db::Row& r : *existing) {
    std::string name;
    int64_t run = 0;
    if (auto st = r.scan(name, run); !st) return fail("allocateRuns existing", st.error());
    runs[name] = run;
  }
  std::vector<std::string> fresh;
  for (const std::string& n : names) {
    if (!runs.contains(n)) fresh.push_back(n);
  }
  if (!fresh.empty()) {
    auto made = db.query(ctx, sql("insert_runs"), {repo, sha, dir, db::Param::textArray(fresh)});
    if (!made) return fail("allocateRuns insert", made.error());
    for (const db::Row& r : *made) {
      std::string name;
      int64_t run = 0;
      if (auto st = r.scan(name, run); !st) return fail("allocateRuns insert", st.error());
      runs[name] = run;
    }
  }
  if (names.empty()) return {};
  std::vector<int64_t> ids;
  ids.reserve(names.size());
  for (const std::string& n : names) ids.push_back(runs[n]);
  auto ins = db.query(ctx, sql("insert_jobs"),
                      {repo, sha, dir, db::Param::textArray(names), db::Param::int64Array(ids)});
  if (!ins) return fail("insertJobsWithRuns", ins.error());
  return {};
}

JobQueue::JobQueue(db::Querier& db, const git::Git& git)
    : db_(db), git_(git), bgCtx_(Context::background()) {
  auto [ctx, cancel] = withCancel(Context::background());
  bgCtx_ = ctx;
  bgCancel_ = std::move(cancel);
}

JobQueue::~JobQueue() {
  bgCancel_.cancel();
  readers_.wait();
}

Status JobQueue::populateJobsForSHA(const Context& ctx, std::string_view repo,
                                    std::string_view sha) {
  auto changed = git::changedFiles(ctx, git_, repo, git_.baseBranchFor(repo), sha);
  if (!changed) return fail("listing changed files", changed.error());
  // Counted from here until the reader ends, whichever way it ends.
  readers_.go([this, repo = std::string(repo), sha = std::string(sha), dirs = checkDirs(*changed)] {
    readCheckfiles(repo, sha, dirs);
  });
  return {};
}

void JobQueue::readCheckfiles(const std::string& repo, const std::string& sha,
                              const std::vector<std::string>& dirs) {
  const Context& ctx = bgCtx_;
  std::vector<std::string> candidates;
  candidates.reserve(dirs.size());
  for (const std::string& d : dirs) candidates.push_back(checkfilePath(d));
  auto listed = git::existingFiles(ctx, git_, repo, sha, candidates);
  std::sort(candidates.begin(), candidates.end());
  if (!listed) {
    log::error(ctx, listed.error(), "existingFiles");
    return;
  }
  // One git process reads them all: one per Checkfile made thousands of them cost minutes.
  std::vector<std::string> wanted;
  for (const std::string& path : *listed) {
    if (std::binary_search(candidates.begin(), candidates.end(), path)) wanted.push_back(path);
  }
  auto texts = git::filesAtRef(ctx, git_, repo, sha, wanted);
  if (!texts) {
    log::error(ctx, texts.error(), "fileAtRef");
    return;
  }
  int64_t total = 0;
  for (const std::string& path : *listed) {
    // A directory named Checkfile lists the files under it: only the files asked for count.
    if (!std::binary_search(candidates.begin(), candidates.end(), path)) continue;
    log::printkv(ctx, "at", "fetch", "path", path, "ref", sha);
    auto text = texts->find(path);
    if (text == texts->end()) {
      log::error(ctx, Error(fmt::format("no file {} at {}", path, sha)), "fileAtRef");
      return;
    }
    auto checks = core::parseCheckfile(text->second);
    if (!checks) {
      log::error(ctx, checks.error(), "ParseCheckfile ", path);
      return;
    }
    std::vector<std::string> names;
    names.reserve(checks->size());
    for (const auto& [name, command] : *checks) names.push_back(name);
    if (auto s = upsertJobs(ctx, db_, repo, sha, checkDirOf(path), names); !s) {
      log::error(ctx, s.error(), "upsertJobs");
      return;
    }
    total += static_cast<int64_t>(names.size());
  }
  if (auto s = recordCheckExpectation(ctx, db_, repo, sha, total); !s) {
    log::error(ctx, s.error(), "recordCheckExpectation");
  }
}

}  // namespace kelvane::farmer::jobs
