/*
 * Checks what boxes send and passes it on to the database, the box mirror or the output relay. The
 * JSON endpoints share one path: http::json::handler calls the method with the request's record,
 * the method checks the values before it uses them, and an error ends in errFunc, which picks the
 * status by the error's kind. Live output takes a path of its own, with a raw body and its job
 * named in headers. The handlers capture this, so the BoxProtocol must outlive them, as must the
 * objects it holds by reference.
 */
#include "farmer/boxes/box_protocol.h"

#include <fmt/core.h>

#include <cstdint>
#include <limits>

#include "base/digest.h"
#include "base/duration.h"
#include "base/text.h"
#include "core/json_fields.h"
#include "farmer/jobs/runs.h"
#include "farmer/queries.h"
#include "http/json_handler.h"
#include "log/log.h"

namespace kelvane::farmer::boxes {

// The constraint admits both a const and a mutable record, so one field list can serve writing and
// reading.
template <class Rec, class F>
requires std::same_as<std::remove_const_t<Rec>, LivePollReq>
void eachField(Rec& r, F&& f) { f("ID", r.ID, core::Form::kAlways); }
KELVANE_JSON_RECORD(LivePollReq)

const ErrorKind kBadBoxValue{"bad box value"};

void errFunc(const Context& ctx, http::Response& resp, const Error& err) {
  if (findKind(err, kBadBoxValue) != nullptr || findKind(err, http::json::kNotText) != nullptr) {
    http::httpError(resp, 400, err.message());
    return;
  }
  log::error(ctx, err, "responding http status 500");
  http::httpError(resp, 500, err.message());
}

namespace {

// The kind attached here is what makes errFunc answer 400; the same text without it would be
// logged and answered 500.
Error badValue(std::string msg) { return Error(std::move(msg), &kBadBoxValue); }

// IDs and job fields become statement parameters and log fields: no control characters (a zero
// byte cannot be sent to the database at all).
Status checkText(std::string_view what, std::string_view v) {
  // The bytes are read as unsigned: where char is signed, the bytes of a non-ASCII UTF-8 character
  // would be negative, fall below 0x20 and be refused.
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f)
      return fail(badValue(fmt::format("bad {}: control character", what)));
  }
  return ok();
}

Status checkJob(const core::Job& j) {
  if (auto st = checkText("job repo", j.Repo); !st) return st;
  if (auto st = checkText("job sha", j.SHA); !st) return st;
  if (auto st = checkText("job dir", j.Dir); !st) return st;
  return checkText("job name", j.Name);
}

}  // namespace

Status checkBoxValues(const core::BoxPingReq& req) {
  if (auto st = checkText("box ID", req.ID); !st) return st;
  return checkText("box host", req.Host);
}

Status checkBoxValues(const core::BoxState& req) {
  if (auto st = checkText("box ID", req.ID); !st) return st;
  return checkJob(req.Job);
}

Status checkBoxValues(const core::BoxJobUpdateReq& req) {
  if (auto st = checkJob(req.Job); !st) return st;
  const std::string_view s = req.Status;
  if (s != core::kStatePending && s != core::kStateSuccess && s != core::kStateFailure &&
      s != core::kStateError) {
    return fail(
        badValue(fmt::format("bad status {}: want {}, {}, {} or {}", quote(s), core::kStatePending,
                             core::kStateSuccess, core::kStateFailure, core::kStateError)));
  }
  // Needs its own check, because a negative time would pass the upper bound below.
  if (req.Elapsed < std::chrono::nanoseconds::zero()) {
    return fail(badValue("bad elapsed time: negative"));
  }
  // Stored as whole milliseconds in a 32-bit column: about 24.8 days.
  constexpr std::chrono::milliseconds kMaxElapsed(std::numeric_limits<int32_t>::max());
  // Rounded down before comparing, so 2147483647.9 ms counts as 2147483647 and still passes, while
  // 2147483648 ms is refused.
  if (std::chrono::floor<std::chrono::milliseconds>(req.Elapsed) > kMaxElapsed) {
    return fail(
        badValue(fmt::format("bad elapsed time: longer than {}", formatDuration(kMaxElapsed))));
  }
  // Line breaks and tabs may stay in a description, unlike in IDs and job fields; only the zero
  // byte is refused.
  if (req.Desc.find('\0') != std::string::npos) {
    return fail(badValue("bad description: zero byte"));
  }
  return ok();
}

// The returned handler owns its copies of token and next. On a mismatch next is not called at all,
// so nothing behind the guard sees the request.
http::Handler requireBoxToken(std::string token, http::Handler next) {
  return
      [token = std::move(token), next = std::move(next)](http::Request& req, http::Response& resp) {
        if (!tokenMatches(token, req.header("Box-Token"))) {
          http::httpError(resp, 401, "unauthorized");
          return;
        }
        next(req, resp);
      };
}

BoxProtocol::BoxProtocol(db::Querier& db, BoxStates& states, live::OutputStreams& outputs,
                         std::chrono::nanoseconds longPoll)
    : db_(db), states_(states), outputs_(outputs), longPoll_(longPoll) {}

Status BoxProtocol::boxPing(const Context& ctx, const core::BoxPingReq& req) {
  if (auto st = checkBoxValues(req); !st) return st;
  auto r = db_.exec(ctx, sql("upsert_box"), {req.ID, req.Host});
  if (!r) return fail("insert box", r.error());
  return ok();
}

Result<core::BoxState> BoxProtocol::boxLongPoll(const Context& ctx, const core::BoxState& p) {
  if (auto st = checkBoxValues(p); !st) return fail(st.error());
  auto [wait, stop] = withTimeout(ctx, longPoll_);
  // A wait that runs out is not an error: waitChange then gives back p. If the box reports a job
  // while the mirror has no entry for it, the lookup yields its ID with an empty job, which
  // differs from p, and the answer comes at once.
  return states_.waitChange(wait, p);
}

Status BoxProtocol::boxRunStatus(const Context& ctx, core::BoxJobUpdateReq req) {
  if (auto st = checkBoxValues(req); !st) return st;
  // Comes after the check, so a pending report with bad values is still refused.
  if (req.Status == core::kStatePending) return ok();
  // Copied before req is moved away, because the log line below still needs the job and the state.
  const core::Job job = req.Job;
  const std::string state = req.Status;
  // The output moves on into the statement: a report is not copied once more on its way.
  auto run = jobs::markDone(ctx, db_, std::move(req));
  if (!run) return fail(run.error());
  // False means that no job row matched. The box is answered with success all the same, so the log
  // line is the only trace of the report.
  if (!*run) {
    log::printkv(ctx, "at", "markDone", "outcome", "no_job_row", "repo", job.Repo, "sha", job.SHA,
                 "dir", job.Dir, "name", job.Name, "state", state);
  }
  return ok();
}

Result<core::Job> BoxProtocol::boxLivePoll(const Context& ctx, const LivePollReq& req) {
  if (auto st = checkText("box ID", req.ID); !st) return fail(st.error());
  auto [wait, stop] = withTimeout(ctx, longPoll_);
  return outputs_.poll(wait, req.ID);
}

void BoxProtocol::boxLiveSend(http::Request& req, http::Response& resp) {
  auto body = req.readBody();
  if (!body) {
    http::httpError(resp, 400, body.error().message());
    return;
  }
  core::Job job{.Repo = req.header("Job-Repo"),
                .SHA = req.header("Job-SHA"),
                .Dir = req.header("Job-Dir"),
                .Name = req.header("Job-Name")};
  // Only the exact value "1" marks the output as done; "true" or a missing header does not.
  outputs_.send(req.header("Box-ID"), *body, req.header("X-Done") == "1", job);
  resp.writeHeader(200);
}

http::Handler BoxProtocol::boxPingHandler() {
  return http::json::handler(
      [this](const Context& ctx, const core::BoxPingReq& req) -> Status {
        return boxPing(ctx, req);
      },
      errFunc);
}

http::Handler BoxProtocol::boxLongPollHandler() {
  return http::json::handler(
      [this](const Context& ctx, const core::BoxState& p) { return boxLongPoll(ctx, p); }, errFunc);
}

http::Handler BoxProtocol::boxRunStatusHandler() {
  // The record is taken by value and moved on, which lets the output reach markDone without
  // another copy.
  return http::json::handler(
      [this](const Context& ctx, core::BoxJobUpdateReq req) -> Status {
        return boxRunStatus(ctx, std::move(req));
      },
      errFunc);
}

http::Handler BoxProtocol::boxLivePollHandler() {
  return http::json::handler(
      [this](const Context& ctx, const LivePollReq& req) { return boxLivePoll(ctx, req); },
      errFunc);
}

http::Handler BoxProtocol::boxLiveSendHandler() {
  return [this](http::Request& req, http::Response& resp) { boxLiveSend(req, resp); };
}

}  // namespace kelvane::farmer::boxes
