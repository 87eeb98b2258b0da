// What the change and commit pages show, as rows and locals for their views: checks, comments,
// commits, services, conflicts and the highlighted diff. Pure functions of what was read.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "farmer/deploys/deploys.h"
#include "farmer/render/moments.h"
#include "git/diff.h"
#include "git/history.h"
#include "wev/value.h"

namespace kelvane::farmer::pages {

// One check on a commit, linked to its run's page.
struct CheckRow {
  std::string URL;        // "/checks/<run>"
  std::string Name;       // the check's full name
  render::TimeCell When;  // when it was queued
  std::string State;      // "...", "ok" or "fail"
  std::string Class;      // "pending", "ok" or "fail"
  std::string Elapsed;    // "1.2s"; empty while pending
};
const wev::RecordType& wevRecord(const CheckRow*);

struct CommentRow {
  std::string Author;
  std::string Body;
  render::TimeCell When;
  bool Edited = false;
  std::string Relation;
};
const wev::RecordType& wevRecord(const CommentRow*);

// One commit behind the diff.
struct HashRow {
  std::string SHA;  // 8 characters
  std::string URL;  // its commit page
  std::string Subject;
  render::TimeCell When;
  bool HasWhen = false;  // the commit time is known
};
const wev::RecordType& wevRecord(const HashRow*);

// One service of the change's repo and whether the change is live on it.
struct DeployedRow {
  std::string Name;
  std::string State;  // "live" or "no"
  std::string URL;    // the service's live deploy, when it has one
  bool HasDeploy = false;
};
const wev::RecordType& wevRecord(const DeployedRow*);

// One file of a diff with its highlighted patch.
struct FileRow {
  std::string Name;
  std::string Adds;  // "+3"
  std::string AddsClass;
  std::string Dels;  // "-1"
  std::string DelsClass;
  wev::SafeString Patch;
};
const wev::RecordType& wevRecord(const FileRow*);

// The region names of the change page, in the page's order of reads: each is also served
// alone at the change's address + "/" + name.
inline constexpr std::string_view kChangeSections[] = {
    "header", "status", "checks", "deployed", "conflicts", "commits", "comments", "diff"};

std::vector<CheckRow> checkRows(const std::vector<core::Check>& checks, TimePoint now);
std::vector<CommentRow> commentRows(const std::vector<core::Comment>& comments, TimePoint now);
std::vector<HashRow> hashRows(std::string_view changeID, const std::vector<git::CommitRef>& commits,
                              TimePoint now);
std::vector<DeployedRow> deployedRows(const std::vector<deploys::ServiceState>& states);
std::vector<FileRow> fileRows(const std::vector<git::CommitFile>& files);

// The locals of each region; each adds its names to locals (later calls override earlier ones).
void checksLocals(wev::Map& locals, const std::vector<core::Check>& checks, TimePoint now);
void commentsLocals(wev::Map& locals, const std::vector<core::Comment>& comments, TimePoint now);
void statusLocals(wev::Map& locals, const core::Change& change);
void commitsLocals(wev::Map& locals, const core::Change& change,
                   const std::vector<git::CommitRef>& commits, TimePoint now);
void deployedLocals(wev::Map& locals, const core::Change& change,
                    const std::vector<deploys::ServiceState>& states);
void conflictLocals(wev::Map& locals, const std::optional<core::Conflict>& conflict);
void headerLocals(wev::Map& locals, const core::Change& change);
void diffLocals(wev::Map& locals, const std::vector<git::CommitFile>& files, bool missing);

// The diff region's own ETag: the head sha in double quotes, empty for a change without head.
std::string diffETag(const core::Change& change);
// The commits region's own ETag, from the head and the squash commit: the commits between the
// base branch and a head never change, since the base only ever gains squash commits. Empty
// for a change without head.
std::string commitsETag(const core::Change& change);

// What the change page read, each read that failed named in stale.
struct ChangeReads {
  std::vector<core::Comment> comments;
  std::vector<core::Check> checks;
  std::vector<git::CommitRef> commits;
  std::vector<deploys::ServiceState> services;
  std::vector<git::CommitFile> files;
  std::set<std::string, std::less<>> stale;  // section names
};

// Every local of the change page (change.Conflicts holds the conflict read).
wev::Map changeLocals(const core::Change& change, const ChangeReads& reads, TimePoint now);

struct SplitMessage {
  std::string subject;
  std::string body;
};
// The subject is the message before its first blank line, the body after it, both trimmed;
// with no blank line the whole message is the subject.
SplitMessage splitMessage(std::string_view message);

// Every local of a commit page.
wev::Map commitLocals(const core::Change& change, std::string_view sha, std::string_view author,
                      const SplitMessage& message, const std::vector<core::Check>& checks,
                      const std::vector<git::CommitFile>& files, bool diffMissing, TimePoint now);

}  // namespace kelvane::farmer::pages
