/*
 * Turns each call of the box protocol into a POST to the farmer and sorts the failures. The JSON
 * calls go through post, which adds the token, sends with the short or long client and makes an
 * error of a non-2xx status; two of them then decode the answer. liveSend builds its own request,
 * since its body is raw text and its details travel in headers. The status code is stored as text
 * in the error, where httpStatusOf and, through it, isTemporaryError find it again.
 */
#include "runner/box_api.h"

#include <fmt/core.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "core/json.h"

namespace kelvane::runner {

const ErrorKind kHTTPStatusError{"http status"};

// For 502, "POST" and "/box-ping" the message is "502 POST /box-ping" and the code is "502".
// httpStatusOf depends on that code being a plain decimal number.
Error httpStatusError(int statusCode, std::string_view method, std::string_view path) {
  std::string msg = method.empty() && path.empty()
                        ? fmt::format("{}", statusCode)
                        : fmt::format("{} {} {}", statusCode, method, path);
  return Error(std::move(msg), &kHTTPStatusError, std::to_string(statusCode));
}

// Empty both when err holds no HTTP status error and when its code does not parse as a number.
std::optional<int> httpStatusOf(const Error& err) {
  const Error* e = findKind(err, kHTTPStatusError);
  if (e == nullptr) return std::nullopt;
  auto v = parseInt(e->code());
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

// Transport kinds are tried first, then the status. A 500 or 404 is not temporary, nor is a
// transport error without one of these three kinds.
bool isTemporaryError(const Error& err) {
  if (findKind(err, httpclient::kEndOfInput) != nullptr ||
      findKind(err, httpclient::kTimeout) != nullptr ||
      findKind(err, httpclient::kConnectionReset) != nullptr) {
    return true;
  }
  auto code = httpStatusOf(err);
  return code && (*code == 502 || *code == 503);
}

namespace {

// Error answers are read this far and no further.
constexpr size_t kMaxAnswer = 64 << 20;

// A failure is printed to standard error and also returned, so the caller still has to handle it.
template <class T>
Result<T> decodeAnswer(const std::string& body) {
  auto v = core::decodeJson<T>(body);
  if (!v) std::fprintf(stderr, "decoding error %s\n", v.error().message().c_str());
  return v;
}

// The wording separates a request that could not be built from one that failed on its way.
Error sendError(std::string_view path, const Error& err) {
  if (findKind(err, httpclient::kBadRequest) != nullptr) {
    return wrap(fmt::format("failed to build request {}", path), err);
  }
  return wrap(fmt::format("failed to POST {}", path), err);
}

}  // namespace

// Both clients share the pool, so a short call can reuse a connection that a long poll left idle.
// pool_ must stay declared before them, as members are initialised in declaration order.
BoxAPI::BoxAPI(std::string farmerURL, std::string boxToken, const Timing& timing)
    : farmerURL_(std::move(farmerURL)),
      boxToken_(std::move(boxToken)),
      pool_(std::make_shared<httpclient::Pool>()),
      short_(pool_, timing.shortTimeout),
      long_(pool_, timing.longTimeout) {}

// The path is appended to farmerURL_ as is, so it needs its leading slash. An answer longer than
// kMaxAnswer, 64 << 20 or 67108864 bytes, is an error, whatever its status.
Result<std::string> BoxAPI::post(const Context& ctx, const httpclient::Client& client,
                                 std::string_view path, std::string body) {
  httpclient::Request req{.method = "POST",
                          .url = farmerURL_ + std::string(path),
                          .headers = {{"Content-Type", "application/json; charset=utf-8"}},
                          .body = std::move(body),
                          .maxBody = kMaxAnswer};
  if (!boxToken_.empty()) req.headers.emplace_back("Box-Token", boxToken_);
  auto resp = client.send(ctx, req);
  if (!resp) return fail(sendError(path, resp.error()));
  // The body of such an answer is dropped; the error carries just the status, method and path.
  if (resp->status < 200 || resp->status > 299) {
    return fail(httpStatusError(resp->status, "POST", path));
  }
  return std::move(resp->body);
}

Status BoxAPI::ping(const Context& ctx, const core::BoxPingReq& req) {
  auto r = post(ctx, short_, "/box-ping", core::encodeJson(req));
  if (!r) return fail(r.error());
  return ok();
}

// Uses the long time limit, since the farmer may hold the request open before it answers.
Result<core::BoxState> BoxAPI::longPoll(const Context& ctx, const core::BoxState& state) {
  auto r = post(ctx, long_, "/box-longpoll", core::encodeJson(state));
  if (!r) return fail(r.error());
  return decodeAnswer<core::BoxState>(*r);
}

Status BoxAPI::runStatus(const Context& ctx, const core::BoxJobUpdateReq& req) {
  auto r = post(ctx, short_, "/box-runstatus", core::encodeJson(req));
  if (!r) return fail(r.error());
  return ok();
}

// The request is an object with the single key "ID", such as {"ID":"b1"}.
Result<core::Job> BoxAPI::livePoll(const Context& ctx, std::string_view boxID) {
  nlohmann::ordered_json j = {{"ID", boxID}};
  auto r = post(ctx, long_, "/box-livepoll", j.dump());
  if (!r) return fail(r.error());
  return decodeAnswer<core::Job>(*r);
}

// The job's fields become header values, so a line break in one makes send refuse the request with
// kBadRequest. An empty chunk still goes out as a POST, which lets done be reported without
// further output.
Status BoxAPI::liveSend(const Context& ctx, std::string_view boxID, const core::Job& job,
                        std::string_view chunk, bool done) {
  httpclient::Request req{.method = "POST",
                          .url = farmerURL_ + "/box-livesend",
                          .headers = {{"Box-ID", std::string(boxID)},
                                      {"Job-Repo", job.Repo},
                                      {"Job-SHA", job.SHA},
                                      {"Job-Dir", job.Dir},
                                      {"Job-Name", job.Name},
                                      {"Content-Type", "text/plain; charset=utf-8"}},
                          .body = std::string(chunk),
                          .maxBody = kMaxAnswer};
  if (!boxToken_.empty()) req.headers.emplace_back("Box-Token", boxToken_);
  if (done) req.headers.emplace_back("X-Done", "1");
  // The status is deliberately not looked at, unlike in post: even a 500 returns ok here.
  auto resp = short_.send(ctx, req);
  if (!resp) return fail(sendError("/box-livesend", resp.error()));
  return ok();
}

}  // namespace kelvane::runner
