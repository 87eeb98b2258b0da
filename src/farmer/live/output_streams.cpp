/*
 * Pairs a viewer wanting a job's output with the box producing it, through one pipe per (box,
 * job). get registers the pipe and lists the job as wanted, poll hands that job to the box, and
 * send pushes chunks into the pipe, where the reader takes them. The registry's mutex covers only
 * its maps and is never held during a blocking pipe write, so a slow viewer does not stall other
 * streams.
 */
#include "farmer/live/output_streams.h"

#include <algorithm>

namespace kelvane::farmer::live {

struct OutputReader::Watch {
  OutputStreams* streams;
  OutputStreams::Key key;
  std::shared_ptr<Pipe> pipe;
  DoneHandle onEnd;

  // Runs from the context callback and from release; the second call changes nothing, since the
  // registration is gone and the pipe keeps its first closing reason.
  void end(std::optional<Error> why) {
    streams->drop(key, pipe);
    pipe->closeWrite(std::move(why));
  }
};

OutputReader::OutputReader(std::unique_ptr<Watch> w) : w_(std::move(w)) {}

OutputReader& OutputReader::operator=(OutputReader&& o) noexcept {
  if (this != &o) {
    release();
    w_ = std::move(o.w_);
  }
  return *this;
}

OutputReader::~OutputReader() { release(); }

void OutputReader::release() {
  if (!w_) return;
  w_->onEnd.reset();  // waits for a context watcher that is running right now
  w_->end(errCanceled);
  w_->pipe->closeRead();  // a box blocked on a chunk for us is let go
  w_.reset();
}

Result<std::optional<std::string>> OutputReader::read(size_t max) { return w_->pipe->read(max); }

Result<OutputReader> OutputStreams::get(const Context& ctx, const std::string& box,
                                        const core::Job& job) {
  Key key{box, job};
  auto pipe = std::make_shared<Pipe>();
  {
    std::lock_guard lock(mu_);
    if (watchers_.contains(key)) return fail("already watching");
    // Both entries are made under one lock, so a poller cannot pick up the job before send can
    // find its pipe.
    watchers_.emplace(key, pipe);
    wanted_[box].push_back(job);
  }
  cond_.notify_all();

  auto w = std::make_unique<OutputReader::Watch>(OutputReader::Watch{this, key, pipe, {}});
  OutputReader::Watch* raw = w.get();
  // The callback holds a raw pointer to the heap-allocated Watch, which stays put when the reader
  // is moved. Release resets this handle before freeing the Watch.
  w->onEnd = ctx.onDone([raw, ctx] {
    auto st = ctx.err();
    raw->end(st ? errCanceled : st.error());
  });
  return OutputReader(std::move(w));
}

void OutputStreams::drop(const Key& key, const std::shared_ptr<Pipe>& pipe) {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(key);
  // Comparing pipes protects a successor: after the last chunk unregisters the key, a new watcher
  // may take it before the old reader is released.
  if (it == watchers_.end() || it->second != pipe) return;
  watchers_.erase(it);
  auto w = wanted_.find(key.box);
  if (w == wanted_.end()) return;
  auto& jobs = w->second;
  if (auto j = std::find(jobs.begin(), jobs.end(), key.job); j != jobs.end()) jobs.erase(j);
  if (jobs.empty()) wanted_.erase(w);
}

core::Job OutputStreams::poll(const Context& ctx, const std::string& box) {
  DoneHandle wake = ctx.onDone([this] {
    { std::lock_guard lock(mu_); }  // a poller between its check and its wait sees the wake
    cond_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto w = wanted_.find(box); w != wanted_.end() && !w->second.empty()) {
      // Taking the job removes it, so one request goes to one poller, in the order the watchers
      // came.
      core::Job job = std::move(w->second.front());
      w->second.pop_front();
      if (w->second.empty()) wanted_.erase(w);
      return job;
    }
    if (ctx.done()) return {};
    cond_.wait(lock);
  }
}

void OutputStreams::send(const std::string& box, std::string_view data, bool done,
                         const core::Job& job) {
  std::shared_ptr<Pipe> pipe;
  {
    std::lock_guard lock(mu_);
    auto it = watchers_.find(Key{box, job});
    if (it == watchers_.end()) return;
    pipe = it->second;
    // Unregistering precedes the blocking write, so the key is free for a new watcher even while
    // the last chunk is still being read. The local shared_ptr keeps the pipe alive.
    if (done) watchers_.erase(it);
  }
  if (!data.empty() && !pipe->write(data)) return;
  if (done) pipe->closeWrite();
}

}  // namespace kelvane::farmer::live
