/*
 * Turns records of checks, comments, commits, deploys and files into display rows and named values
 * for the change and commit pages. The Rows functions map a list to rows in the same order, and
 * the Locals functions put them in a wev::Map beside flags saying whether there is something to
 * show. changeLocals combines all the regions and commitLocals just checks and diff. The section
 * handlers call the same functions singly, so a region gets the same names whether served alone or
 * within the page. The current time is passed in, so one call dates its rows against a single
 * moment.
 */
#include "farmer/pages/change_rows.h"

#include <fmt/core.h>

#include <algorithm>

#include "syntax/highlight.h"

namespace kelvane::farmer::pages {

// The pointer argument is unnamed and unused: its type alone selects the overload. The record is
// built on the first call and kept for the life of the program, so the returned reference stays
// valid. The strings are separate from the C++ member names, so renaming a member does not rename
// the exposed field, and a new member needs its own line here.
const wev::RecordType& wevRecord(const CheckRow*) {
  static const wev::RecordType t = wev::RecordBuilder<CheckRow>("pages.CheckRow")
                                       .field<&CheckRow::URL>("URL")
                                       .field<&CheckRow::Name>("Name")
                                       .field<&CheckRow::When>("When")
                                       .field<&CheckRow::State>("State")
                                       .field<&CheckRow::Class>("Class")
                                       .field<&CheckRow::Elapsed>("Elapsed")
                                       .build();
  return t;
}

const wev::RecordType& wevRecord(const CommentRow*) {
  static const wev::RecordType t = wev::RecordBuilder<CommentRow>("pages.CommentRow")
                                       .field<&CommentRow::Author>("Author")
                                       .field<&CommentRow::Body>("Body")
                                       .field<&CommentRow::When>("When")
                                       .field<&CommentRow::Edited>("Edited")
                                       .field<&CommentRow::Relation>("Relation")
                                       .build();
  return t;
}

const wev::RecordType& wevRecord(const HashRow*) {
  static const wev::RecordType t = wev::RecordBuilder<HashRow>("pages.HashRow")
                                       .field<&HashRow::SHA>("SHA")
                                       .field<&HashRow::URL>("URL")
                                       .field<&HashRow::Subject>("Subject")
                                       .field<&HashRow::When>("When")
                                       .field<&HashRow::HasWhen>("HasWhen")
                                       .build();
  return t;
}

const wev::RecordType& wevRecord(const DeployedRow*) {
  static const wev::RecordType t = wev::RecordBuilder<DeployedRow>("pages.DeployedRow")
                                       .field<&DeployedRow::Name>("Name")
                                       .field<&DeployedRow::State>("State")
                                       .field<&DeployedRow::URL>("URL")
                                       .field<&DeployedRow::HasDeploy>("HasDeploy")
                                       .build();
  return t;
}

const wev::RecordType& wevRecord(const FileRow*) {
  static const wev::RecordType t = wev::RecordBuilder<FileRow>("pages.FileRow")
                                       .field<&FileRow::Name>("Name")
                                       .field<&FileRow::Adds>("Adds")
                                       .field<&FileRow::AddsClass>("AddsClass")
                                       .field<&FileRow::Dels>("Dels")
                                       .field<&FileRow::DelsClass>("DelsClass")
                                       .field<&FileRow::Patch>("Patch")
                                       .build();
  return t;
}

namespace {

// Returns a view into s, so callers copy it into a std::string before storing it. A string shorter
// than n comes back whole.
std::string_view prefix(std::string_view s, size_t n) { return s.substr(0, std::min(n, s.size())); }

// Text of nothing but blanks returns early; past that point a last non-blank must exist too. For "
// ab\n", b is 1 and e is 2, giving a length of 2.
std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Moves the rows into the map before making a list of them, so they are held by the map and not by
// a temporary that ends with the caller.
template <class T>
wev::Value keptList(wev::Map& locals, std::vector<T> rows) {
  return wev::list(locals.keep(std::move(rows)));
}

}  // namespace

// A pending check has no final duration, so Elapsed is left blank and State shows dots, while
// Class keeps the raw verdict. Dividing as a double keeps the tenths: 1540 ms shows as 1.5s, where
// integer division would have lost the half.
std::vector<CheckRow> checkRows(const std::vector<core::Check>& checks, TimePoint now) {
  std::vector<CheckRow> rows;
  rows.reserve(checks.size());
  for (const core::Check& c : checks) {
    std::string verdict(c.verdict());
    bool pending = verdict == "pending";
    rows.push_back(CheckRow{
        .URL = fmt::format("/checks/{}", c.RunID),
        .Name = c.fullName(),
        .When = render::at(c.CreatedAt, now),
        .State = pending ? "..." : verdict,
        .Class = verdict,
        .Elapsed = pending ? "" : fmt::format("{:.1f}s", static_cast<double>(c.ElapsedMS) / 1000),
    });
  }
  return rows;
}

// Edited tells only that an edit took place; the time shown remains that of creation.
std::vector<CommentRow> commentRows(const std::vector<core::Comment>& comments, TimePoint now) {
  std::vector<CommentRow> rows;
  rows.reserve(comments.size());
  for (const core::Comment& c : comments) {
    // A service says so, so that it never reads as the person its name may mimic.
    rows.push_back(CommentRow{.Author = c.AuthorIsService ? c.Author + " (service)" : c.Author,
                              .Body = c.Body,
                              .When = render::at(c.CreatedAt, now),
                              .Edited = c.EditedAt.has_value(),
                              .Relation = c.Relation});
  }
  return rows;
}

// The label is cut to 8 characters, but the link carries the full SHA, so it does not depend on
// the short form being unique.
std::vector<HashRow> hashRows(std::string_view changeID, const std::vector<git::CommitRef>& commits,
                              TimePoint now) {
  std::vector<HashRow> rows;
  rows.reserve(commits.size());
  for (const git::CommitRef& c : commits) {
    // A default TimePoint stands for an unknown commit time. Such a row gets an empty cell and
    // HasWhen false, since formatting the default would show a misleading date.
    bool known = c.CommittedAt != TimePoint{};
    rows.push_back(HashRow{.SHA = std::string(prefix(c.SHA, 8)),
                           .URL = fmt::format("/change/{}/{}", changeID, c.SHA),
                           .Subject = c.Subject,
                           .When = known ? render::at(c.CommittedAt, now) : render::TimeCell{},
                           .HasWhen = known});
  }
  return rows;
}

// Two different Live values are used: the state's own picks the word, the service's supplies the
// deploy to link. A row can therefore say "no" and still carry a link.
std::vector<DeployedRow> deployedRows(const std::vector<deploys::ServiceState>& states) {
  std::vector<DeployedRow> rows;
  rows.reserve(states.size());
  for (const deploys::ServiceState& s : states) {
    DeployedRow row{
        .Name = s.Service.Name, .State = s.Live ? "live" : "no", .URL = {}, .HasDeploy = false};
    if (s.Service.Live) {
      row.URL = fmt::format("/deploys/{}", s.Service.Live->ID);
      row.HasDeploy = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Zero counts are still printed but get their own class: 3 additions and no deletions give "+3"
// with adds and "-0" with zero.
std::vector<FileRow> fileRows(const std::vector<git::CommitFile>& files) {
  std::vector<FileRow> rows;
  rows.reserve(files.size());
  for (const git::CommitFile& f : files) {
    rows.push_back(FileRow{.Name = f.Filename,
                           .Adds = fmt::format("+{}", f.Additions),
                           .AddsClass = f.Additions > 0 ? "adds" : "zero",
                           .Dels = fmt::format("-{}", f.Deletions),
                           .DelsClass = f.Deletions > 0 ? "dels" : "zero",
                           .Patch = {syntax::Diff(f.Filename, f.Patch)}});
  }
  return rows;
}

void checksLocals(wev::Map& locals, const std::vector<core::Check>& checks, TimePoint now) {
  locals.set("checks", keptList(locals, checkRows(checks, now)));
  locals.set("anychecks", !checks.empty());
}

void commentsLocals(wev::Map& locals, const std::vector<core::Comment>& comments, TimePoint now) {
  locals.set("comments", keptList(locals, commentRows(comments, now)));
  locals.set("anycomments", !comments.empty());
}

// The class name cannot hold spaces, so a status "a b" yields status-a-b, while the status value
// keeps its space. Both merge values are set even before a merge, so the names are present in
// either case.
void statusLocals(wev::Map& locals, const core::Change& change) {
  std::string div = "status-" + change.Status;
  std::replace(div.begin(), div.end(), ' ', '-');
  locals.set("status", std::string(change.Status));
  locals.set("statusdiv", std::move(div));
  if (change.MergeSHA.empty()) {
    locals.set("mergesha", "");
    locals.set("mergeurl", "");
  } else {
    locals.set("mergesha", std::string(prefix(change.MergeSHA, 8)));
    locals.set("mergeurl", fmt::format("/change/{}/{}", change.ID, change.MergeSHA));
  }
}

void commitsLocals(wev::Map& locals, const core::Change& change,
                   const std::vector<git::CommitRef>& commits, TimePoint now) {
  // A merge SHA is what marks the commits as squashed, so the label changes on merge even if the
  // head does not.
  locals.set("commitslabel", change.MergeSHA.empty() ? "commits" : "commits (squashed)");
  locals.set("commits", keptList(locals, hashRows(change.ID, commits, now)));
  locals.set("anycommits", !commits.empty());
}

void deployedLocals(wev::Map& locals, const core::Change& change,
                    const std::vector<deploys::ServiceState>& states) {
  locals.set("deployed", keptList(locals, deployedRows(states)));
  // The rows are stored whatever the status, but the flag stays false until the change is merged.
  // Whoever shows the region must test the flag, not the list.
  locals.set("anydeployed", change.Status == core::kChangeMerged && !states.empty());
}

// Sets the same four names with or without a conflict, so a reader of the map need not check that
// they exist.
void conflictLocals(wev::Map& locals, const std::optional<core::Conflict>& conflict) {
  if (!conflict) {
    locals.set("conflicted", false);
    locals.set("base", "");
    locals.set("paths", keptList(locals, std::vector<std::string>{}));
    locals.set("more", 0);
    return;
  }
  locals.set("conflicted", true);
  locals.set("base", std::string(conflict->Base));
  locals.set("paths", keptList(locals, conflict->Paths));
  locals.set("more", conflict->More);
}

void headerLocals(wev::Map& locals, const core::Change& change) {
  locals.set("changetitle", std::string(change.Title));
  locals.set("changebody", std::string(change.Body));
}

// An empty file list alone cannot tell an empty diff from one that failed to load; missing carries
// that difference.
void diffLocals(wev::Map& locals, const std::vector<git::CommitFile>& files, bool missing) {
  locals.set("files", keptList(locals, fileRows(files)));
  locals.set("anyfiles", !files.empty());
  locals.set("diffmissing", missing);
}

// The quotes are part of the tag, as HTTP requires: head abc gives "abc" with them included.
// Without a head the result is empty, meaning no tag.
std::string diffETag(const core::Change& change) {
  if (change.Head.empty()) return "";
  return "\"" + change.Head + "\"";
}

// MergeSHA is included because a merge changes the region's label while the head may stay put.
// Before a merge the tag ends in a dash, as in "commits-abc-". The word in front keeps it distinct
// from the diff's tag for the same head.
std::string commitsETag(const core::Change& change) {
  if (change.Head.empty()) return "";
  return "\"commits-" + change.Head + "-" + change.MergeSHA + "\"";
}

// All regions share one flat map, so a name set by one Locals function must not be reused by
// another with a different meaning.
wev::Map changeLocals(const core::Change& change, const ChangeReads& reads, TimePoint now) {
  wev::Map locals;
  locals.set("changeid", std::string(change.ID));
  // A missing author is tested first, so an empty name never becomes a bare " (service)".
  locals.set("author", change.Author.empty()    ? std::string("(unknown)")
                       : change.AuthorIsService ? change.Author + " (service)"
                                                : change.Author);
  locals.set("checkoutcmd", fmt::format("cd \"$(kelvane checkout {})\"", change.ID));
  locals.set("changeurl", "/change/" + change.ID);
  // After a failed diff read the page holds no diff, so it must not carry the tag of one.
  locals.set("diffetag", reads.stale.contains("diff") ? std::string() : diffETag(change));
  // Builds one flag per section, such as diffstale, holding "1" or an empty string. A name in
  // reads.stale that is not among these sections raises no flag.
  for (std::string_view name : kChangeSections) {
    locals.set(std::string(name) + "stale", reads.stale.contains(name) ? "1" : "");
  }
  commitsLocals(locals, change, reads.commits, now);
  checksLocals(locals, reads.checks, now);
  commentsLocals(locals, reads.comments, now);
  headerLocals(locals, change);
  statusLocals(locals, change);
  deployedLocals(locals, change, reads.services);
  conflictLocals(locals, change.Conflicts);
  diffLocals(locals, reads.files, reads.stale.contains("diff"));
  return locals;
}

// Cuts at the first blank line only: "Fix x\n\nWhy\n\nMore\n" gives the subject "Fix x" and the
// body "Why\n\nMore". Without a blank line the whole message is the subject, single line breaks
// included.
SplitMessage splitMessage(std::string_view message) {
  size_t cut = message.find("\n\n");
  if (cut == std::string_view::npos) return {std::string(trimBlanks(message)), ""};
  return {std::string(trimBlanks(message.substr(0, cut))),
          std::string(trimBlanks(message.substr(cut + 2)))};
}

// The author here is the commit's, passed in separately, not the change's; the change supplies
// only its ID and the link back.
wev::Map commitLocals(const core::Change& change, std::string_view sha, std::string_view author,
                      const SplitMessage& message, const std::vector<core::Check>& checks,
                      const std::vector<git::CommitFile>& files, bool diffMissing, TimePoint now) {
  wev::Map locals;
  locals.set("changeid", std::string(change.ID));
  locals.set("changeurl", "/change/" + change.ID);
  locals.set("sha", std::string(prefix(sha, 8)));
  locals.set("author", author.empty() ? std::string("(unknown)") : std::string(author));
  locals.set("commitmessage", std::string(message.subject));
  locals.set("commitbody", std::string(message.body));
  checksLocals(locals, checks, now);
  diffLocals(locals, files, diffMissing);
  return locals;
}

}  // namespace kelvane::farmer::pages
