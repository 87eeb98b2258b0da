// Live output: the poller that learns which job somebody watches, and the senders that follow
// that job's output file to the farmer while it grows.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "core/records.h"
#include "runner/box_api.h"
#include "runner/options.h"
#include "runner/output.h"

namespace kelvane::runner {

class LiveOutput {
 public:
  LiveOutput(BoxAPI& api, const CurrentOutput& current, const Timing& timing, std::string boxID);
  // Waits for the senders.
  ~LiveOutput();

  // The poller: asks the farmer for watched jobs and starts a sender for each, until ctx ends;
  // then waits for its senders.
  void poll(const Context& ctx);

  // One sender: posts the job's output in chunks of up to 4096 bytes as it is written, then an
  // empty chunk marked done once the job is no longer the current one.
  void send(const Context& ctx, const core::Job& job);

 private:
  void reapSenders(bool all);

  BoxAPI& api_;
  const CurrentOutput& current_;
  const Timing& timing_;
  std::string boxID_;

  struct Sender {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Sender> senders_;  // guarded by mu_
};

}  // namespace kelvane::runner
