// A repo's history section: its open changes, then the base branch's commits newest first,
// each labelled with the change it squash-merged, the base branch drawn on its tip and every
// service drawn on the commit it runs, with notes for the services the window does not reach.
// The home page draws one per repo, the repo page one as far back as the reader asked.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/records.h"
#include "db/pool.h"
#include "farmer/deploys/deploys.h"
#include "farmer/render/moments.h"
#include "git/git.h"
#include "wev/value.h"

namespace kelvane::farmer::deploys {
const wev::RecordType& wevRecord(const LandedRow*);
}  // namespace kelvane::farmer::deploys

namespace kelvane::farmer::pages {

// A pill on a row: the base branch (no link) or a service (linked to its deploy).
struct Ref {
  std::string Name{};
  std::string URL{};
  std::string Kind{};  // "branch" or "deploy"
  bool operator==(const Ref&) const = default;
};
const wev::RecordType& wevRecord(const Ref*);

struct HistoryRow {
  deploys::LandedRow Landed{};
  render::TimeCell When{};
  std::vector<Ref> Refs{};
  std::string Class{};  // "row-link" when the row links somewhere
  TimePoint At{};       // the moment When shows
};
const wev::RecordType& wevRecord(const HistoryRow*);

struct RepoSection {
  std::string Repo{};
  std::vector<HistoryRow> Rows{};
  bool AnyRows = false;
  std::vector<std::string> Notes{};
  bool AnyNotes = false;
  std::string MoreURL{};      // a longer window; empty when the whole history is shown
  std::string MoreRowsURL{};  // the next rows as a fragment; empty when not offered
  bool Missing = false;       // the history could not be read
  TimePoint At{};             // the latest moment among the rows, for ordering sections
};
const wev::RecordType& wevRecord(const RepoSection*);

// How much of the history a section shows. n below 1 is automatic: down to the oldest commit
// a service runs, plus extra commits. after skips that many commits (for appending rows);
// rowsLinks offers the fragment address of further rows.
struct Window {
  int n = 0;
  int extra = 0;
  int after = 0;
  bool rowsLinks = false;
};

// "/repo/<slug>", with "?n=<n>" when n is positive.
std::string repoURL(std::string_view slug, int n);
// "/repo/<slug>/rows?n=<n>&after=<after>".
std::string repoRowsURL(std::string_view slug, int n, int after);

// The window's size for a log of logLen commits: n clamped to the log, or in automatic mode
// the position of the oldest running commit (-1 for none) + 1 + extra, clamped to the log.
int windowSize(const Window& w, int logLen, int oldestRunning);

// One repo's section. services and changes are the repo's own (changes only drawn when after
// is 0). A history that cannot be read marks the section missing and is logged ("baseLog").
RepoSection repoHistory(const Context& ctx, db::Querier& db, const git::Git& git,
                        std::string_view slug, const std::vector<core::Service>& services,
                        const std::vector<core::Change>& changes, const Window& w);

// One section per slug, in the order given, from every repo's services and open changes.
std::vector<RepoSection> repoSections(const Context& ctx, db::Querier& db, const git::Git& git,
                                      const std::vector<std::string>& slugs,
                                      const std::vector<core::Service>& services,
                                      const std::vector<core::Change>& changes, const Window& w);

}  // namespace kelvane::farmer::pages
