#include "farmer/boxes/box_protocol.h"

#include "base/digest.h"
#include "core/json_fields.h"
#include "farmer/jobs/runs.h"
#include "farmer/queries.h"
#include "http/json_handler.h"
#include "log/log.h"

namespace kelvane::farmer::boxes {

template <class Rec, class F>
requires std::same_as<std::remove_const_t<Rec>, LivePollReq>
void eachField(Rec& r, F&& f) { f("ID", r.ID, core::Form::kAlways); }
KELVANE_JSON_RECORD(LivePollReq)

void errFunc(const Context& ctx, http::Response& resp, const Error& err) {
  log::error(ctx, err, "responding http status 500");
  http::httpError(resp, 500, err.message());
}

bool tokenMatches(std::string_view want, std::string_view got) {
  return !want.empty() && constantTimeEqual(want, got);
}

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

Status BoxProtocol::boxPing(const core::BoxPingReq& req) {
  // Without the request's context: a ping the box gave up on still counts.
  auto r = db_.exec(Context::background(), sql("upsert_box"), {req.ID, req.Host});
  if (!r) return fail("insert box", r.error());
  return ok();
}

core::BoxState BoxProtocol::boxLongPoll(const Context& ctx, const core::BoxState& p) {
  auto [wait, stop] = withTimeout(ctx, longPoll_);
  return states_.waitChange(wait, p);
}

Status BoxProtocol::boxRunStatus(const Context& ctx, const core::BoxJobUpdateReq& req) {
  if (req.Status == core::kStatePending) return ok();
  auto run = jobs::markDone(ctx, db_, req);
  if (!run) return fail(run.error());
  if (!*run) {
    const core::Job& j = req.Job;
    log::printkv(ctx, "at", "markDone", "outcome", "no_job_row", "repo", j.Repo, "sha", j.SHA,
                 "dir", j.Dir, "name", j.Name, "state", req.Status);
  }
  return ok();
}

core::Job BoxProtocol::boxLivePoll(const Context& ctx, const LivePollReq& req) {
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
  outputs_.send(req.header("Box-ID"), *body, req.header("X-Done") == "1", job);
  resp.writeHeader(200);
}

http::Handler BoxProtocol::boxPingHandler() {
  return http::json::handler([this](const core::BoxPingReq& req) -> Status { return boxPing(req); },
                             errFunc);
}

http::Handler BoxProtocol::boxLongPollHandler() {
  return http::json::handler(
      [this](const Context& ctx, const core::BoxState& p) { return boxLongPoll(ctx, p); }, errFunc);
}

http::Handler BoxProtocol::boxRunStatusHandler() {
  return http::json::handler(
      [this](const Context& ctx, const core::BoxJobUpdateReq& req) -> Status {
        return boxRunStatus(ctx, req);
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
