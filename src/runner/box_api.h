// The box protocol as the runner speaks it: JSON posts to the farmer through two clients (short
// and long time limit) on one connection pool, the errors of non-2xx answers, and which
// failures are temporary.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "httpclient/client.h"
#include "runner/options.h"

namespace kelvane::runner {

// The error of a non-2xx answer: "<code> <method> <path>", or just "<code>" when method and
// path are both empty. Its code (codeOf) is the status code.
extern const ErrorKind kHTTPStatusError;
Error httpStatusError(int statusCode, std::string_view method, std::string_view path);
// The status code of an HTTP status error in err's chain.
std::optional<int> httpStatusOf(const Error& err);

// End of input, a time-out, a reset connection, or a 502 or 503 answer: the loops retry these
// without logging them.
bool isTemporaryError(const Error& err);

class BoxAPI {
 public:
  BoxAPI(std::string farmerURL, std::string boxToken, const Timing& timing);

  Status ping(const Context& ctx, const core::BoxPingReq& req);
  Result<core::BoxState> longPoll(const Context& ctx, const core::BoxState& state);
  Status runStatus(const Context& ctx, const core::BoxJobUpdateReq& req);
  // The job somebody wants to watch on this box; the all-empty Job when nobody asked.
  Result<core::Job> livePoll(const Context& ctx, std::string_view boxID);
  // One chunk of live output. Any answer counts as delivered; only a transport failure fails.
  Status liveSend(const Context& ctx, std::string_view boxID, const core::Job& job,
                  std::string_view chunk, bool done);

 private:
  // POSTs body as JSON to path; on a 2xx answer returns its body.
  Result<std::string> post(const Context& ctx, const httpclient::Client& client,
                           std::string_view path, std::string body);

  std::string farmerURL_;
  std::string boxToken_;
  std::shared_ptr<httpclient::Pool> pool_;
  httpclient::Client short_;
  httpclient::Client long_;
};

}  // namespace kelvane::runner
