// The records shared by the farmer, the runner and the client, and their vocabularies.
// Field names are the names used on the wire (see core/json.h).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace kelvane::core {

// Change.Status
inline constexpr std::string_view kChangeInProgress = "in progress";
inline constexpr std::string_view kChangeMerged = "merged";
inline constexpr std::string_view kChangeClosed = "closed";

// Check.State, and the run status a box reports
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateSuccess = "success";
inline constexpr std::string_view kStateFailure = "failure";
inline constexpr std::string_view kStateError = "error";

// Change.HeadState
inline constexpr std::string_view kHeadGreen = "green";
inline constexpr std::string_view kHeadPending = "pending";
inline constexpr std::string_view kHeadFailed = "failed";
inline constexpr std::string_view kHeadUnread = "unread";

// Repo.State
inline constexpr std::string_view kRepoMissing = "missing";
inline constexpr std::string_view kRepoEmpty = "empty";
inline constexpr std::string_view kRepoReady = "ready";

// One check to run on one commit; the four fields together are its identity. Dir is the
// Checkfile's directory with a leading slash ("/", "/web").
struct Job {
  std::string Repo{};
  std::string SHA{};
  std::string Dir{};
  std::string Name{};

  // The all-empty Job: no job (an idle box, a live poll that timed out).
  bool empty() const { return Repo.empty() && SHA.empty() && Dir.empty() && Name.empty(); }
  auto operator<=>(const Job&) const = default;
};

// Logged as {web 0a1b / lint}.
inline auto logFields(const Job& j) { return std::tie(j.Repo, j.SHA, j.Dir, j.Name); }

// One check's latest outcome on one commit.
struct Check {
  std::string Dir{};
  std::string Name{};
  int64_t RunID = 0;
  std::string State{};
  std::string Desc{};
  int64_t ElapsedMS = 0;
  TimePoint CreatedAt{};

  // The name people see: "lint" for a check at the root, "web/lint" for one in /web.
  std::string fullName() const;
  // "pending", "ok" (exactly the state success) or "fail" (anything else).
  std::string_view verdict() const;
  bool operator==(const Check&) const = default;
};

struct Comment {
  int64_t ID = 0;
  std::string Author{};
  std::string Body{};
  TimePoint CreatedAt{};
  std::optional<TimePoint> EditedAt{};  // omitted when absent
  std::string ReviewedSHA{};            // omitted when empty
  std::string Relation{};               // omitted when empty
  bool AuthorIsService = false;         // the author is a service account; omitted when not
  bool operator==(const Comment&) const = default;
};

struct Conflict {
  std::string Base{};
  std::vector<std::string> Paths{};  // at most 10
  int64_t More = 0;                  // conflicting paths left out of Paths
  bool operator==(const Conflict&) const = default;
};

struct Change {
  std::string Repo{};
  int64_t Num = 0;
  std::string ID{};
  std::string Title{};
  std::string Body{};
  std::string Branch{};
  std::string Head{};
  std::string Status{};
  std::string MergeSHA{};
  std::string Author{};
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::vector<Comment> Comments{};  // omitted when empty
  // Absent unless the head's checks were looked up; present and empty when there are none.
  std::optional<std::vector<Check>> Checks{};
  std::optional<Conflict> Conflicts{};  // omitted when absent
  std::string HeadState{};              // omitted when empty
  bool AuthorIsService = false;         // the author is a service account; omitted when not

  // Whether the head's checks are done: HeadState green or failed.
  bool settled() const;
  bool operator==(const Change&) const = default;
};

struct Repo {
  std::string Slug{};
  std::string Owner{};
  std::string Name{};
  std::string DefaultBranch{};
  std::string State{};
  std::string SeedError{};
  bool operator==(const Repo&) const = default;
};

struct Deploy {
  int64_t ID = 0;
  std::string Repo{};
  std::string Service{};
  std::string SHA{};
  std::string Deployer{};
  std::string SourceRef{};
  TimePoint DeployedAt{};
  std::vector<std::string> Changes{};  // omitted when empty
  // The deployer names a service account (its own token's, when Deployer was not given);
  // omitted when not. Last, so that records written in order keep their meaning.
  bool DeployerIsService = false;
  bool operator==(const Deploy&) const = default;
};

struct Service {
  std::string Repo{};
  std::string Name{};
  std::optional<Deploy> Live{};  // omitted when absent
  bool operator==(const Service&) const = default;
};

struct BoxPingReq {
  std::string ID{};
  std::string Host{};
  bool operator==(const BoxPingReq&) const = default;
};

struct BoxState {
  std::string ID{};
  core::Job Job{};  // all-empty when the box is idle
  bool operator==(const BoxState&) const = default;
};

struct BoxJobUpdateReq {
  core::Job Job{};
  std::string Status{};
  std::string Desc{};
  std::string URL{};
  std::string Output{};  // raw bytes; Base64 on the wire
  std::chrono::nanoseconds Elapsed{0};
  bool operator==(const BoxJobUpdateReq&) const = default;
};

struct RetryReq {
  int64_t ResultID = 0;
  bool operator==(const RetryReq&) const = default;
};

// The slug check: whether text is a repo slug, non-empty, only a-z, 0-9, '_' and '-'. Every place
// that takes a slug from outside checks it with this before using it, so "..", "/" and upper
// case never reach a path. Where a slug arrives upper-cased (a change ID), check its lower-case
// form.
bool isSlug(std::string_view text);
// The same check in any letter case: whether the lower-case form of text is a slug.
bool isSlugText(std::string_view text);

// Errors that are nothing but their message, such as a bad Checkfile line.
extern const ErrorKind kSyntaxError;
inline Error syntaxError(std::string msg) { return Error(std::move(msg), &kSyntaxError); }

}  // namespace kelvane::core
