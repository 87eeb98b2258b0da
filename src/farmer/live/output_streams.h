// Live output of running checks: joins a watcher's reader to the box that runs the job. Nothing
// here is stored; the registry lives as long as the farmer process.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "farmer/live/pipe.h"

namespace kelvane::farmer::live {

class OutputStreams;

// The watcher's end of one stream. It ends when the box sends its last chunk, when the
// watcher's context ends, or when this object is destroyed.
class OutputReader {
 public:
  OutputReader(OutputReader&&) noexcept = default;
  // Ends this reader's own stream first, as destroying it would.
  OutputReader& operator=(OutputReader&& o) noexcept;
  ~OutputReader();

  // The next piece of output (at most max bytes); nullopt at the end of the output; the
  // context's error when the watcher's context ended first.
  Result<std::optional<std::string>> read(size_t max = 32 * 1024);

 private:
  friend class OutputStreams;
  struct Watch;
  explicit OutputReader(std::unique_ptr<Watch> w);
  // Ends the stream: forgets it, and lets a box blocked on a chunk for it go.
  void release();
  std::unique_ptr<Watch> w_;
};

class OutputStreams {
 public:
  // Registers interest in the job's output on the box and marks the job wanted by that box.
  // Fails with "already watching" while another watcher holds the same (box, job).
  Result<OutputReader> get(const Context& ctx, const std::string& box, const core::Job& job);

  // The next job on the box that a watcher wants, or the all-empty Job once ctx ends.
  core::Job poll(const Context& ctx, const std::string& box);

  // Delivers a chunk to the stream of (box, job), if anyone watches it, blocking until the
  // watcher has read it; done marks the last chunk.
  void send(const std::string& box, std::string_view data, bool done, const core::Job& job);

 private:
  struct Key {
    std::string box;
    core::Job job;
    auto operator<=>(const Key&) const = default;
  };
  friend class OutputReader;
  // Forgets the stream if key still maps to pipe, with its wanted job.
  void drop(const Key& key, const std::shared_ptr<Pipe>& pipe);

  std::mutex mu_;
  std::condition_variable cond_;  // broadcast when a job is wanted or a poller's context ends
  std::map<Key, std::shared_ptr<Pipe>> watchers_;        // guarded by mu_
  std::map<std::string, std::deque<core::Job>> wanted_;  // guarded by mu_; no empty lists
};

}  // namespace kelvane::farmer::live
