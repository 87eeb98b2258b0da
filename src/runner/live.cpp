/*
 * Follows the output of watched jobs and sends it to the farmer. poll waits for a watched job and
 * gives it a thread running send, which opens the file through the shared CurrentOutput and reads
 * until the job is no longer current. Each thread raises a flag when it is done, so that poll can
 * join finished threads as it goes and the rest when its context ends.
 */
#include "runner/live.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "log/log.h"

namespace kelvane::runner {

namespace {

constexpr size_t kChunk = 4096;

}  // namespace

LiveOutput::LiveOutput(BoxAPI& api, const CurrentOutput& current, const Timing& timing,
                       std::string boxID)
    : api_(api), current_(current), timing_(timing), boxID_(std::move(boxID)) {}

LiveOutput::~LiveOutput() { reapSenders(true); }

// Entries are moved to a local list under the lock and joined after it is released, so a slow
// sender does not hold mu_. The next position is taken before the splice, because afterwards the
// iterator belongs to the other list.
void LiveOutput::reapSenders(bool all) {
  std::list<Sender> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = senders_.begin(); it != senders_.end();) {
      if (all || it->done->load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), senders_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& s : finished) s.thread.join();
}

void LiveOutput::poll(const Context& ctx) {
  while (!ctx.done()) {
    auto job = api_.livePoll(ctx, boxID_);
    if (!job) {
      if (ctx.done()) break;
      if (!isTemporaryError(job.error())) log::error(ctx, job.error());
      ctx.waitFor(timing_.livePollRetry);
      continue;
    }
    if (job->empty()) continue;
    reapSenders(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, ctx, j = *job, done] {
      send(ctx, j);
      done->store(true);
    });
    {
      std::lock_guard lock(mu_);
      senders_.push_back({std::move(t), done});
    }
    ctx.waitFor(timing_.liveStartPause);
  }
  reapSenders(true);
}

void LiveOutput::send(const Context& ctx, const core::Job& job) {
  auto finishStream = [&] { (void)api_.liveSend(ctx, boxID_, job, "", true); };

  // The job's file may not be open yet when the watch arrives, so opening is tried again until
  // this time.
  auto giveUp = Clock::now() + timing_.senderOpenFor;
  auto opened = current_.open(job);
  while (!opened) {
    if (Clock::now() >= giveUp) {
      log::error(ctx, opened.error(), "live output");
      finishStream();
      return;
    }
    // A cancelled sender leaves without the closing chunk, unlike one that gives up.
    if (ctx.waitFor(timing_.senderOpenEvery)) return;
    opened = current_.open(job);
  }
  const auto [fd, path] = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  char buf[kChunk];
  bool finished = false;  // the job was no longer current: read what is left, then end
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::error(ctx, Error(std::error_code(errno, std::generic_category()).message()),
                 "reading live output");
      finishStream();
      return;
    }
    if (n > 0) {
      if (auto s = api_.liveSend(ctx, boxID_, job, std::string_view(buf, n), false); !s) {
        if (!ctx.done()) log::error(ctx, s.error());
        return;
      }
      continue;
    }
    if (finished) break;
    // End of file is not the end while the job is current, as the check may still write.
    if (current_.isCurrent(job, path)) {
      if (ctx.waitFor(timing_.senderFollow)) return;
      continue;
    }
    // The finish step may have appended its last line between our end of file and this
    // look: read to the end once more before saying done.
    finished = true;
  }
  finishStream();
}

}  // namespace kelvane::runner
