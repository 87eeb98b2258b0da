/*
 * Follows a change by repeated long requests until its head passes, fails or time runs out.
 * waitForHead() drives the loop and hands each relevant answer to Progress, which remembers what
 * it has printed so repeated answers stay quiet. Its status covers the wait itself; headVerdict()
 * judges the change it returns.
 */
#include "client/wait.h"

#include <ostream>

#include "base/context.h"
#include "base/duration.h"
#include "client/print.h"
#include "client/terminal_text.h"

namespace kelvane::client {

std::string finishedWord(std::string_view state) {
  if (state == core::kStateSuccess) return "ok";
  if (state == core::kStateError) return "errored";
  if (state == core::kStateFailure) return "failed";
  return "ended " + std::string(state);
}

void Progress::report(const core::Change& c) {
  if (c.Head != head_) {
    head_ = c.Head;
    printed_.clear();
    if (!head_.empty()) out_ << "waiting on " << shortHead(shown(head_)) << '\n' << std::flush;
  }
  if (!c.Checks) return;
  for (const core::Check& k : *c.Checks) {
    if (k.State == core::kStatePending) continue;
    std::string name = k.fullName();
    auto it = printed_.find(name);
    // A check that goes from failure to pending and back to failure is printed once, since pending
    // is never recorded; ending in success instead prints a second line.
    if (it != printed_.end() && it->second == k.State) continue;
    printed_[name] = k.State;
    out_ << shown(name) << ' ' << shown(finishedWord(k.State)) << " in " << seconds(k.ElapsedMS)
         << '\n'
         << std::flush;
  }
}

Status headVerdict(const core::Change& c) {
  if (c.HeadState == core::kHeadGreen) return ok();
  if (c.HeadState == core::kHeadUnread) {
    return fail(c.ID + " has had no checks read for " + shortHead(c.Head) + " yet");
  }
  std::string failed, pending;
  auto add = [](std::string& list, const std::string& name) {
    list += (list.empty() ? "" : ", ") + name;
  };
  if (c.Checks) {
    for (const core::Check& k : *c.Checks) {
      if (k.State == core::kStatePending) {
        add(pending, k.fullName());
      } else if (k.State != core::kStateSuccess) {
        // Any state other than pending and success counts as failed, and failures are reported
        // ahead of checks still running.
        add(failed, k.fullName());
      }
    }
  }
  if (!failed.empty()) return fail(c.ID + " failed on " + failed);
  if (!pending.empty()) return fail(c.ID + " is still running " + pending);
  return fail(c.ID + " is not green; retry its checks");
}

WaitOutcome waitForHead(const Client& client, std::string_view id, std::string_view sha,
                        std::chrono::nanoseconds timeout, Progress& progress) {
  // A copy, so the longer limit does not reach the caller's client.
  Client held = client;
  held.Timeout = std::chrono::seconds(55);
  Query q{{"wait", "1"}};
  if (!sha.empty()) q["sha"] = std::string(sha);
  const auto deadline = Clock::now() + timeout;
  const std::string path = "/api/changes/" + std::string(id);
  WaitOutcome w;
  // There is no sleep here: the pace comes from the farmer holding each wait=1 request.
  for (;;) {
    auto text = held.json("GET", path, q);
    if (!text) {
      w.status = fail(text.error());
      return w;
    }
    auto c = decodeAnswer<core::Change>(path, *text);
    if (!c) {
      w.status = fail(c.error());
      return w;
    }
    // Stored before the tests below, so their errors still come with the answer that caused them.
    w.change = std::move(*c);
    w.json = std::move(*text);
    const core::Change& ch = *w.change;
    if (!ch.Head.empty() && ch.HeadState.empty()) {
      w.status =
          fail("this farmer does not say whether " + ch.ID + " has finished; is it up to date?");
      return w;
    }
    if (ch.Head.empty() && sha.empty()) {
      w.status = fail(ch.ID + " has nothing pushed, so there are no checks to wait for");
      return w;
    }
    if (ch.Status != core::kChangeInProgress) {
      w.status = fail(ch.ID + " is " + ch.Status);
      return w;
    }
    // With sha given, an answer about another head is neither reported nor accepted, and the loop
    // goes on. A failed head also returns without setting an error.
    if (sha.empty() || ch.Head == sha) {
      progress.report(ch);
      if (ch.HeadState == core::kHeadFailed || ch.HeadState == core::kHeadGreen) return w;
    }
    // Tested after an answer, so even a zero timeout makes one request, and the last one may
    // overrun the deadline.
    if (Clock::now() >= deadline) {
      w.status = fail("gave up on " + ch.ID + " after " + formatDuration(timeout));
      return w;
    }
  }
}

}  // namespace kelvane::client
