// Waiting for a change's head to settle (`kelvane show --wait`): the farmer holds each request
// until something changes, the client asks again until its own deadline and reports each check
// as it finishes.
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/api.h"
#include "core/records.h"

namespace kelvane::client {

// A finished check's outcome in words: "ok", "failed", "errored", or "ended <state>".
std::string finishedWord(std::string_view state);

// The progress lines of a wait: "waiting on <head>" once per head, then "<check> <word> in
// <seconds>" once per check and outcome.
class Progress {
 public:
  explicit Progress(std::ostream& out) : out_(out) {}
  void report(const core::Change& c);

 private:
  std::ostream& out_;
  std::string head_;
  std::map<std::string, std::string> printed_;  // full check name -> state printed
};

// Success when the head is green; otherwise why not ("APP-7 failed on vet, web/lint").
Status headVerdict(const core::Change& c);

struct WaitOutcome {
  std::optional<core::Change> change;  // the last answer, if any came
  std::string json;                    // that answer as the farmer sent it
  Status status;
};

// Asks for the change (waiting for sha when given) until its head's checks settle or timeout
// passes; each request may take up to 55 seconds, however short the client's own limit.
WaitOutcome waitForHead(const Client& client, std::string_view id, std::string_view sha,
                        std::chrono::nanoseconds timeout, Progress& progress);

}  // namespace kelvane::client
