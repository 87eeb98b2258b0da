/*
 * Turns a repo's base branch log, its changes and its services into the rows and notes of one
 * RepoSection. repoHistory first notes which commits are running, lets windowSize decide how many
 * commits to cover, looks up the changes merged as those commits, and then writes change rows,
 * commit rows and notes in that order. repoSections groups mixed input by repo and calls it once
 * per slug. The wevRecord functions list the fields of these structs under the names given to the
 * views.
 */
#include "farmer/pages/repo_history.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/changeid.h"
#include "farmer/queries.h"
#include "git/history.h"
#include "log/log.h"

namespace kelvane::farmer::deploys {

// The description is built on the first call and shared by later ones, so the returned reference
// stays valid.
const wev::RecordType& wevRecord(const LandedRow*) {
  static const wev::RecordType t = wev::RecordBuilder<LandedRow>("deploys.LandedRow")
                                       .field<&LandedRow::Label>("Label")
                                       .field<&LandedRow::URL>("URL")
                                       .field<&LandedRow::Title>("Title")
                                       .field<&LandedRow::Body>("Body")
                                       .field<&LandedRow::SHA>("SHA")
                                       .build();
  return t;
}

}  // namespace kelvane::farmer::deploys

namespace kelvane::farmer::pages {

const wev::RecordType& wevRecord(const Ref*) {
  static const wev::RecordType t = wev::RecordBuilder<Ref>("pages.Ref")
                                       .field<&Ref::Name>("Name")
                                       .field<&Ref::URL>("URL")
                                       .field<&Ref::Kind>("Kind")
                                       .build();
  return t;
}

// At is not among the fields: it serves the code, which rebuilds When from it for kept sections.
const wev::RecordType& wevRecord(const HistoryRow*) {
  static const wev::RecordType t = wev::RecordBuilder<HistoryRow>("pages.HistoryRow")
                                       .field<&HistoryRow::Landed>("Landed")
                                       .field<&HistoryRow::When>("When")
                                       .field<&HistoryRow::Refs>("Refs")
                                       .field<&HistoryRow::Class>("Class")
                                       .build();
  return t;
}

// The section's own At is left out too; byRecentActivity sorts by it.
const wev::RecordType& wevRecord(const RepoSection*) {
  static const wev::RecordType t = wev::RecordBuilder<RepoSection>("pages.RepoSection")
                                       .field<&RepoSection::Repo>("Repo")
                                       .field<&RepoSection::Rows>("Rows")
                                       .field<&RepoSection::AnyRows>("AnyRows")
                                       .field<&RepoSection::Notes>("Notes")
                                       .field<&RepoSection::AnyNotes>("AnyNotes")
                                       .field<&RepoSection::MoreURL>("MoreURL")
                                       .field<&RepoSection::MoreRowsURL>("MoreRowsURL")
                                       .field<&RepoSection::Missing>("Missing")
                                       .build();
  return t;
}

std::string repoURL(std::string_view slug, int n) {
  std::string url = "/repo/" + std::string(slug);
  // Zero or less leaves the query out: "app" with 0 gives "/repo/app", with 50 "/repo/app?n=50".
  if (n > 0) url += "?n=" + std::to_string(n);
  return url;
}

std::string repoRowsURL(std::string_view slug, int n, int after) {
  return "/repo/" + std::string(slug) + "/rows?n=" + std::to_string(n) +
         "&after=" + std::to_string(after);
}

int windowSize(const Window& w, int logLen, int oldestRunning) {
  // oldestRunning is an index, so 1 is added to make it a count, and -1 for no running commit
  // becomes 0. With extra at 3, index 4 gives 8 commits and -1 gives 3, or 2 if the log holds only
  // 2.
  if (w.n < 1) return std::clamp(oldestRunning + 1 + w.extra, 0, logLen);
  return std::min(w.n, logLen);
}

RepoSection repoHistory(const Context& ctx, db::Querier& db, const git::Git& git,
                        std::string_view slug, const std::vector<core::Service>& services,
                        const std::vector<core::Change>& changes, const Window& w) {
  RepoSection sec{.Repo = std::string(slug)};
  // The services running each deployed commit.
  std::map<std::string, std::vector<const core::Service*>, std::less<>> running;
  // One commit can run on several services. The pointers refer to the caller's vector, which
  // outlives this call.
  for (const auto& s : services) {
    if (s.Live) running[s.Live->SHA].push_back(&s);
  }
  // At least one commit more than a fixed window needs is requested, so that size < logLen reveals
  // that there is more: n of 50 asks for 201, n of 250 for 251. In automatic mode a service
  // running a commit beyond the 201 read does not widen the window and ends up in the notes.
  int want = w.n < 200 ? 201 : w.n + 1;
  auto log = git::baseLog(ctx, git, slug, want);
  if (!log) {
    log::error(ctx, log.error(), "baseLog ", slug);
    // The section returns with no rows or notes at all, not even for changes in progress. HomePage
    // does not keep a section marked this way.
    sec.Missing = true;
    return sec;
  }
  const int logLen = static_cast<int>(log->size());
  int oldest = -1;
  for (int i = 0; i < logLen; i++) {
    // Later matches overwrite earlier ones, so the highest index wins; it stays -1 when no running
    // commit is in the log.
    if (running.contains((*log)[i].SHA)) oldest = i;
  }
  const int size = windowSize(w, logLen, oldest);
  if (size < logLen) {
    // The next window is 50 commits larger. With 50 shown, the rows link asks for n=100 and
    // after=50, which brings just the commits not yet shown.
    sec.MoreURL = repoURL(slug, size + 50);
    if (w.rowsLinks) sec.MoreRowsURL = repoRowsURL(slug, size + 50, size);
  }
  // Only the commits the section shows are looked up, so a long history costs no more.
  const int skip = std::min(w.after, size);
  std::vector<std::string> shas;
  shas.reserve(size - skip);
  for (int i = skip; i < size; i++) shas.push_back((*log)[i].SHA);
  std::map<std::string, deploys::MergedChange> merged;
  // A failed lookup costs only the links to changes: the commits are still listed, by short sha
  // and subject.
  if (auto m = deploys::changesByMergeSHA(ctx, db, slug, shas); m) {
    merged = std::move(*m);
  } else {
    log::error(ctx, m.error(), "mergedChanges ", slug);
  }
  auto consider = [&](TimePoint t) { sec.At = std::max(sec.At, t); };
  // Changes in progress belong to the first window only; a request for further rows would
  // otherwise repeat them.
  if (w.after == 0) {
    for (const auto& c : changes) {
      sec.Rows.push_back(HistoryRow{
          .Landed = {.Label = c.ID, .URL = "/change/" + c.ID, .Title = c.Title},
          .When = render::at(c.UpdatedAt),
          .Class = "row-link",
          .At = c.UpdatedAt,
      });
      consider(c.UpdatedAt);
    }
  }
  std::string base = git.baseBranchFor(slug);
  std::set<std::string, std::less<>> shown;
  // The loop starts at 0 and not at skip, so skipped commits still count for the section's latest
  // activity and for shown. With size 100 and skip 50, a service running commit 10 gets no note
  // that it is further back.
  for (int i = 0; i < size; i++) {
    const git::CommitRef& c = (*log)[i];
    consider(c.CommittedAt);
    shown.insert(c.SHA);
    if (i < skip) continue;
    HistoryRow row{.When = render::at(c.CommittedAt), .At = c.CommittedAt};
    // A commit that landed a change carries the change's ID, title and link; any other has its
    // short sha as label, and no URL or row-link class.
    if (auto m = merged.find(c.SHA); m != merged.end()) {
      row.Landed = {.Label = m->second.ID,
                    .URL = "/change/" + m->second.ID,
                    .Title = m->second.Title,
                    .SHA = c.SHA.substr(0, 8)};
      row.Class = "row-link";
    } else {
      row.Landed = {.Label = c.SHA.substr(0, 8), .Title = c.Subject};
    }
    // Index 0 is the branch tip, so the branch name appears only in a window that skips nothing.
    if (i == 0) row.Refs.push_back({.Name = base, .Kind = "branch"});
    if (auto r = running.find(c.SHA); r != running.end()) {
      // A copy is sorted, latest deploy first, with equal times in the order of services. Live can
      // be dereferenced because only services that have one were put into running.
      std::vector<const core::Service*> on = r->second;
      std::stable_sort(on.begin(), on.end(), [](const core::Service* a, const core::Service* b) {
        return a->Live->DeployedAt > b->Live->DeployedAt;
      });
      for (const core::Service* s : on) {
        row.Refs.push_back(
            {.Name = s->Name, .URL = "/deploys/" + std::to_string(s->Live->ID), .Kind = "deploy"});
      }
    }
    sec.Rows.push_back(std::move(row));
  }
  // A service whose live commit is in the window already has its ref there, so notes cover just
  // the rest: those never deployed and those running a commit outside the window.
  for (const auto& s : services) {
    if (!s.Live) {
      sec.Notes.push_back(s.Name + " (not deployed)");
    } else if (!shown.contains(s.Live->SHA)) {
      sec.Notes.push_back(s.Name + " (running " + s.Live->SHA.substr(0, 8) +
                          ", further back than this)");
    }
  }
  sec.AnyRows = !sec.Rows.empty();
  sec.AnyNotes = !sec.Notes.empty();
  return sec;
}

std::vector<RepoSection> repoSections(const Context& ctx, db::Querier& db, const git::Git& git,
                                      const std::vector<std::string>& slugs,
                                      const std::vector<core::Service>& services,
                                      const std::vector<core::Change>& changes, const Window& w) {
  // Services and changes of repos not named in slugs are grouped but then unused. The sections
  // come back in the order of slugs, not by activity.
  std::map<std::string, std::vector<core::Service>, std::less<>> svcBy;
  for (const auto& s : services) svcBy[s.Repo].push_back(s);
  std::map<std::string, std::vector<core::Change>, std::less<>> chBy;
  for (const auto& c : changes) chBy[c.Repo].push_back(c);
  std::vector<RepoSection> out;
  out.reserve(slugs.size());
  // These empty vectors let both arms of the conditionals below be existing objects, so the
  // arguments are passed by reference without copying a repo's list.
  static const std::vector<core::Service> noServices;
  static const std::vector<core::Change> noChanges;
  for (const auto& slug : slugs) {
    auto s = svcBy.find(slug);
    auto c = chBy.find(slug);
    out.push_back(repoHistory(ctx, db, git, slug, s == svcBy.end() ? noServices : s->second,
                              c == chBy.end() ? noChanges : c->second, w));
  }
  return out;
}

}  // namespace kelvane::farmer::pages
