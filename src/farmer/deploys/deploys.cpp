/*
 * Runs the named deploy queries, turns their rows into records and joins them with git history.
 * shippedChanges goes from prevDeploy to the commits between the two deploys, then through
 * changesByMergeSHA to change IDs; changeIsLive starts from listServices and asks git about
 * ancestry service by service. Nothing is kept between calls. A failed query, scan or git call
 * ends the function with an error, so a caller gets no partial list.
 */
#include "farmer/deploys/deploys.h"

#include "core/changeid.h"
#include "farmer/deploys/services.h"
#include "farmer/queries.h"

namespace kelvane::farmer::deploys {

namespace {

const std::string kMerged(core::kChangeMerged);

// scan fills its arguments by position, so fetch_deploys, fetch_deploy and fetch_prev_deploy must
// all select these columns in this order. Errors leave here without a prefix; the callers add
// their own.
Result<std::vector<core::Deploy>> readDeploys(const db::Rows& rows) {
  std::vector<core::Deploy> out;
  out.reserve(rows.size());
  for (const db::Row& r : rows) {
    core::Deploy d;
    if (auto st = r.scan(d.ID, d.Repo, d.Service, d.SHA, d.Deployer, d.SourceRef, d.DeployedAt,
                         d.DeployerIsService);
        !st) {
      return fail(st.error());
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Takes the query's result whole, failed or not, and keeps three outcomes apart: an error, an
// empty optional for no row, and the first row. Further rows are ignored.
Result<std::optional<core::Deploy>> oneDeploy(const Result<db::Rows>& rows) {
  if (!rows) return fail(rows.error());
  auto ds = readDeploys(*rows);
  if (!ds) return fail(ds.error());
  if (ds->empty()) return std::optional<core::Deploy>();
  return std::optional<core::Deploy>(std::move(ds->front()));
}

}  // namespace

Result<std::vector<core::Deploy>> listDeploys(const Context& ctx, db::Querier& db,
                                              std::string_view repo, std::string_view service,
                                              int64_t limit) {
  // Empty filters are passed on as they are: matching "", the order and the limit are the query's
  // work.
  auto rows = db.query(ctx, sql("fetch_deploys"), {repo, service, limit});
  if (!rows) return fail("listing deploys", rows.error());
  auto ds = readDeploys(*rows);
  if (!ds) return fail("listing deploys", ds.error());
  return ds;
}

Result<core::Deploy> insertDeploy(const Context& ctx, db::Querier& db, const core::Deploy& d) {
  auto rows =
      db.query(ctx, sql("insert_deploy"), {d.Repo, d.Service, d.SHA, d.Deployer, d.SourceRef});
  if (!rows) return fail("inserting deploy", rows.error());
  // Only these five fields are taken from d; its ID, DeployedAt and DeployerIsService are ignored
  // and filled from the returned row.
  core::Deploy stored{.Repo = d.Repo,
                      .Service = d.Service,
                      .SHA = d.SHA,
                      .Deployer = d.Deployer,
                      .SourceRef = d.SourceRef};
  auto found = rows->scanFirst(stored.ID, stored.DeployedAt, stored.DeployerIsService);
  if (!found) return fail("inserting deploy", found.error());
  // scanFirst tells a failed scan from an absent row. Without a row there is no number to hand
  // back, so that is an error too.
  if (!*found) return fail("inserting deploy: no row returned");
  return stored;
}

Result<std::optional<core::Deploy>> findDeploy(const Context& ctx, db::Querier& db, int64_t id) {
  auto d = oneDeploy(db.query(ctx, sql("fetch_deploy"), {id}));
  if (!d) return fail("fetching deploy", d.error());
  return d;
}

Result<std::optional<core::Deploy>> prevDeploy(const Context& ctx, db::Querier& db,
                                               const core::Deploy& d) {
  // d.ID is the upper bound of the search, so d must be a stored deploy, not one still to be
  // inserted.
  auto p = oneDeploy(db.query(ctx, sql("fetch_prev_deploy"), {d.Repo, d.Service, d.ID}));
  if (!p) return fail("fetching previous deploy", p.error());
  return p;
}

Result<std::map<std::string, MergedChange>> changesByMergeSHA(
    const Context& ctx, db::Querier& db, std::string_view repo,
    const std::vector<std::string>& shas) {
  std::map<std::string, MergedChange> out;
  if (shas.empty()) return out;
  auto rows =
      db.query(ctx, sql("fetch_changes_by_merge_sha"), {repo, kMerged, db::Param::textArray(shas)});
  if (!rows) return fail("changesByMergeSHA", rows.error());
  for (const db::Row& r : *rows) {
    int64_t num = 0;
    std::string sha;
    MergedChange m;
    if (auto st = r.scan(num, sha, m.Title, m.Body); !st) {
      return fail("changesByMergeSHA", st.error());
    }
    m.ID = core::changeID(repo, static_cast<uint64_t>(num));
    // emplace keeps the first row for a squash commit and drops a later one with the same SHA.
    out.emplace(std::move(sha), std::move(m));
  }
  return out;
}

Result<std::vector<std::string>> shippedChanges(const Context& ctx, db::Querier& db,
                                                const git::Git& git, const core::Deploy& d) {
  auto prev = prevDeploy(ctx, db, d);
  if (!prev) return fail(prev.error());
  std::vector<std::string> ids;
  // Without an earlier deploy the range below has no lower end.
  if (!*prev) return ids;
  // With the previous deploy at commit 2 of a straight history and this one at 5, the range holds
  // 5, 4 and 3. After a rollback from 5 to 2 it is empty, and so is the answer.
  auto commits = git::commitLogN(ctx, git, d.Repo, (*prev)->SHA + ".." + d.SHA, 0);
  if (!commits) return fail("listing shipped commits", commits.error());
  std::vector<std::string> shas;
  shas.reserve(commits->size());
  for (const auto& c : *commits) shas.push_back(c.SHA);
  auto merged = changesByMergeSHA(ctx, db, d.Repo, shas);
  if (!merged) return fail(merged.error());
  // Walks the commits, not the map, which is sorted by SHA and would lose the log's order. Commits
  // that belong to no merged change are skipped.
  for (const auto& sha : shas) {
    if (auto it = merged->find(sha); it != merged->end()) ids.push_back(it->second.ID);
  }
  return ids;
}

Result<std::vector<ServiceState>> changeIsLive(const Context& ctx, db::Querier& db,
                                               const git::Git& git, const core::Change& change) {
  auto services = listServices(ctx, db, change.Repo);
  if (!services) return fail(services.error());
  std::vector<ServiceState> out;
  out.reserve(services->size());
  for (auto& s : *services) {
    ServiceState st{.Service = std::move(s)};
    // An unmerged change has no commit to look for, and a service that never shipped none to look
    // in: git is not asked and Live stays false.
    if (!change.MergeSHA.empty() && st.Service.Live) {
      auto anc = git::isAncestor(ctx, git, change.Repo, change.MergeSHA, st.Service.Live->SHA);
      if (!anc) return fail("changeIsLive", anc.error());
      st.Live = *anc;
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::vector<LandedRow> landedRows(const std::vector<git::CommitRef>& commits,
                                  const std::map<std::string, MergedChange>& merged) {
  std::vector<LandedRow> rows;
  rows.reserve(commits.size());
  for (const auto& c : commits) {
    // Only for display; the lookup below needs the full SHA, the map's key.
    std::string shortSHA = c.SHA.substr(0, 8);
    if (auto it = merged.find(c.SHA); it != merged.end()) {
      rows.push_back({.Label = it->second.ID,
                      .URL = "/change/" + it->second.ID,
                      .Title = it->second.Title,
                      .Body = it->second.Body,
                      .SHA = shortSHA});
    } else {
      // The short hash serves as the label here, so URL, Body and SHA stay empty.
      rows.push_back({.Label = shortSHA, .Title = c.Subject});
    }
  }
  return rows;
}

}  // namespace kelvane::farmer::deploys
