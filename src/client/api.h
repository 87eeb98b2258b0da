// The farmer's JSON API as the command-line client calls it: bearer token, whole-request time
// limit, plain-text refusals turned into "<path>: <farmer's message>", JSON answers decoded into
// the shared records.
#pragma once

#include <chrono>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "client/farmer_url.h"

namespace kelvane::client {

// Query parameters; sent in key order, escaped.
using Query = std::map<std::string, std::string>;

// A JSON object of text values, in the order given: jsonObject({{"Status", "closed"}}).
std::string jsonObject(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

class Client {
 public:
  FarmerURL Base{};
  std::string Token{};
  // For one whole request, answer body included; zero means no limit.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);

  struct Answer {
    int status = 0;
    std::string contentType;
    std::string body;
  };

  // Sends method to Base with path and query; body (JSON text) when given. A 2xx answer is
  // returned. Any other status is the error "<path>: <message>", the message being the first
  // 4096 bytes of the answer, trimmed, or its status code and reason ("404 Not Found") when
  // that is empty. A transport failure is "<METHOD> <url>: <cause>".
  Result<Answer> request(std::string_view method, std::string_view path, const Query& query,
                         const std::optional<std::string>& body) const;

  // request(), then the answer decoded as T: one of the shared records (core/records.h) or a
  // std::vector of one. An answer that is not JSON is "<path>: got <type>, not json; is the
  // farmer up to date?".
  template <class T>
  Result<T> call(std::string_view method, std::string_view path, const Query& query = {},
                 const std::optional<std::string>& body = std::nullopt) const;

  // request(), then the answer's JSON text as the farmer sent it, after the same type check as
  // call(): what --json prints.
  Result<std::string> json(std::string_view method, std::string_view path, const Query& query = {},
                           const std::optional<std::string>& body = std::nullopt) const;

  // request() for an answer without a record to read.
  Status send(std::string_view method, std::string_view path,
              const std::optional<std::string>& body) const;

  // GETs a text answer and copies its body to out as it arrives; returns the bytes copied. A
  // 204 answer copies nothing. Another type is "<path>: got <type>, not text; is the farmer up
  // to date?".
  Result<size_t> getText(std::string_view path, const Query& query, std::ostream& out) const;
};

// An answer's JSON text decoded as call() decodes it; errors name path.
template <class T>
Result<T> decodeAnswer(std::string_view path, const std::string& body);

// A client for the farmer the working directory leads to, with its token (KELVANE_TOKEN, else
// git's credential store), and the repo meant: repo when given, else the clone's (maybe "").
struct Session {
  Client client;
  std::string repo;
};
Result<Session> newClient(std::string_view repo);

}  // namespace kelvane::client
