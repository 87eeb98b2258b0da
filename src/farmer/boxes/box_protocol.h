// The box protocol as the farmer speaks it: /box-ping, /box-longpoll, /box-runstatus,
// /box-livepoll and /box-livesend, all behind the box token.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "db/pool.h"
#include "farmer/boxes/box_states.h"
#include "farmer/live/output_streams.h"
#include "http/server.h"

namespace kelvane::farmer::boxes {

// The body of /box-livepoll: the asking box.
struct LivePollReq {
  std::string ID{};
};
void to_json(nlohmann::json& j, const LivePollReq& v);
void to_json(nlohmann::ordered_json& j, const LivePollReq& v);
void from_json(const nlohmann::json& j, LivePollReq& v);
void from_json(const nlohmann::ordered_json& j, LivePollReq& v);

// A value a box sent that the farmer cannot store (an unknown status, an elapsed time out of
// range, an ID with a control character): the box's mistake, answered 400.
extern const ErrorKind kBadBoxValue;

// The error writer of the box endpoints: answers 400 with the text of a kBadBoxValue error or
// of a body string that is not text (http::json::kNotText); logs any other error and answers
// 500 with its text.
void errFunc(const Context& ctx, http::Response& resp, const Error& err);

// Whether the values of a request can be stored: IDs and job fields free of control characters,
// a known status, an elapsed time that is not negative and fits the stored milliseconds. The
// error is of kind kBadBoxValue and says which value is wrong.
Status checkBoxValues(const core::BoxPingReq& req);
Status checkBoxValues(const core::BoxState& req);
Status checkBoxValues(const core::BoxJobUpdateReq& req);

// Lets a request through only with the header Box-Token equal to token; otherwise 401
// "unauthorized".
http::Handler requireBoxToken(std::string token, http::Handler next);

// The five endpoints over the pieces they use: the database (pings, run reports), the box
// mirror (long polls) and the output relay (live polls and chunks).
class BoxProtocol {
 public:
  // longPoll is how long a long poll or a live poll waits for something to answer.
  BoxProtocol(db::Querier& db, BoxStates& states, live::OutputStreams& outputs,
              std::chrono::nanoseconds longPoll);

  // Records the box as alive (and its host). Ends with the request: a box that gave up on its
  // ping pings again, and a database that does not answer must not hold a thread for it.
  Status boxPing(const Context& ctx, const core::BoxPingReq& req);
  // Waits at most the long-poll time for the box's assignment to differ from p, then answers
  // the current assignment, or p itself when nothing changed. The wait ends with the request.
  // A request whose values cannot be stored is refused (kBadBoxValue).
  Result<core::BoxState> boxLongPoll(const Context& ctx, const core::BoxState& p);
  // Stores a finished run; a pending status is ignored, a report for a job that no longer
  // exists is logged and dropped.
  Status boxRunStatus(const Context& ctx, core::BoxJobUpdateReq req);
  // The next job on the box that somebody watches, or the all-empty Job after the long-poll
  // time.
  Result<core::Job> boxLivePoll(const Context& ctx, const LivePollReq& req);
  // Hands one chunk of live output (the raw body) to its watcher.
  void boxLiveSend(http::Request& req, http::Response& resp);

  // The JSON and raw handlers of the five endpoints, without their guard.
  http::Handler boxPingHandler();
  http::Handler boxLongPollHandler();
  http::Handler boxRunStatusHandler();
  http::Handler boxLivePollHandler();
  http::Handler boxLiveSendHandler();

 private:
  db::Querier& db_;
  BoxStates& states_;
  live::OutputStreams& outputs_;
  std::chrono::nanoseconds longPoll_;
};

// The largest body /box-runstatus accepts: a run's output is cut to about 5 MiB by the box and
// travels as Base64.
inline constexpr size_t kRunStatusBodyLimit = 16 << 20;

}  // namespace kelvane::farmer::boxes
