/*
 * Checks how LiveOutput sends a job's output file to the farmer while the file still grows. The
 * tests point a CurrentOutput at a scratch file, run send(), and rebuild what arrived from the
 * requests a FakeFarmer recorded. A job is current from set() until clear(); after that send()
 * passes on what is left and ends with one done request. Where the file must change during
 * sending, send() has its own thread, joined before the final checks.
 */
#include "runner/live.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "fake_farmer.h"
#include "log_capture.h"
#include "repo_fixture.h"

namespace kelvane::runner {
namespace {

using namespace std::chrono_literals;
using testing::FakeFarmer;

const core::Job kJob{"web", std::string(40, 'a'), "/", "test"};

// Creates the file if needed, so a test may call this first. A failed ASSERT leaves only this
// function; the calling test goes on.
void append(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

struct Stream {
  std::string bytes;
  std::vector<size_t> sizes;
  int done = 0;
};

// Joins the /box-livesend bodies in the order given and counts requests with X-Done: 1 apart, so
// sizes holds data chunks alone.
Stream streamOf(const std::vector<testing::Seen>& all) {
  Stream s;
  for (const auto& seen : all) {
    if (seen.path != "/box-livesend") continue;
    bool done = false;
    for (const auto& [k, v] : seen.jobHeaders) done = done || (k == "X-Done" && v == "1");
    if (done) {
      s.done++;
      EXPECT_EQ(seen.body, "");
    } else {
      s.bytes += seen.body;
      s.sizes.push_back(seen.body.size());
    }
  }
  return s;
}

Stream streamOf(FakeFarmer& f) { return streamOf(f.seen()); }

class Live : public ::testing::Test {
 protected:
  Live() : api(farmer.url(), "", timing) {
    timing.senderOpenEvery = 5ms;
    timing.senderOpenFor = 100ms;
    timing.senderFollow = 5ms;
    path = scratch.dir() + "/job.output";
  }
  testing::Scratch scratch;
  FakeFarmer farmer{[](const testing::Seen&, const Context&) -> FakeFarmer::Answer { return {}; }};
  Timing timing;
  BoxAPI api;
  std::string path;
};

TEST_F(Live, FollowsTheOutputInChunksUntilTheJobIsDone) {
  CurrentOutput current;
  std::string first(10000, 'a');
  append(path, first);
  current.set(kJob, path);
  LiveOutput live(api, current, timing, "box1");
  std::thread sender([&] { live.send(Context::background(), kJob); });
  // The first 10000 bytes go out as 4096 + 4096 + 1808. If the file grew before these three
  // requests were in, the 5 new bytes could join the last chunk and make it 1813.
  ASSERT_TRUE(farmer.waitFor([](const auto& seen) { return seen.size() >= 3; }));
  append(path, "more\n");
  ASSERT_TRUE(
      farmer.waitFor([&](const auto& seen) { return streamOf(seen).bytes.size() == 10005; }));
  current.clear();
  sender.join();
  Stream s = streamOf(farmer);
  EXPECT_EQ(s.bytes, first + "more\n");
  EXPECT_EQ(s.sizes, (std::vector<size_t>{4096, 4096, 1808, 5}));
  EXPECT_EQ(s.done, 1);
  auto headers = farmer.seen("/box-livesend").back().jobHeaders;
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Box-ID", "box1"}));
}

// Finishes the job between the sender's end of file and its question whether the job is still
// current: the description line lands in the file, then the job stops being current.
class FinishingOutput : public CurrentOutput {
 public:
  explicit FinishingOutput(std::string path) : path_(std::move(path)) {}
  bool isCurrent(const core::Job& job, std::string_view path) const override {
    // Only the first call gets in here; the base class, asked after clear(), then answers false.
    if (!finished_.exchange(true)) {
      append(path_, "exit status 1\n");
      const_cast<FinishingOutput*>(this)->clear();
    }
    return CurrentOutput::isCurrent(job, path);
  }

 private:
  std::string path_;
  mutable std::atomic<bool> finished_{false};
};

TEST_F(Live, TheLastLineWrittenAsTheJobEndsIsSentBeforeDone) {
  FinishingOutput current(path);
  append(path, "building\n");
  current.set(kJob, path);
  LiveOutput live(api, current, timing, "box1");
  // The sender has to read once more after hearing that the job is over, or "exit status 1" would
  // be lost.
  live.send(Context::background(), kJob);
  Stream s = streamOf(farmer);
  EXPECT_EQ(s.bytes, "building\nexit status 1\n");
  EXPECT_EQ(s.done, 1);
}

TEST_F(Live, AJobThatIsNotCurrentGetsDoneAlone) {
  CurrentOutput current;
  testing::LogCapture logs;
  LiveOutput live(api, current, timing, "box1");
  // No output was ever set, so opening ends in CurrentOutput's "not found"; the stream is still
  // closed with done.
  live.send(Context::background(), kJob);
  Stream s = streamOf(farmer);
  EXPECT_EQ(s.bytes, "");
  EXPECT_EQ(s.done, 1);
  EXPECT_NE(logs.text().find("error=\"live output: not found\""), std::string::npos) << logs.text();
}

TEST_F(Live, TheSenderWaitsForTheJobToStart) {
  CurrentOutput current;
  LiveOutput live(api, current, timing, "box1");
  timing.senderOpenFor = 10s;
  std::thread sender([&] { live.send(Context::background(), kJob); });
  std::this_thread::sleep_for(30ms);
  append(path, "late start\n");
  current.set(kJob, path);
  // Clearing before the bytes arrive could end the job before the sender has opened its file.
  ASSERT_TRUE(farmer.waitFor([&](const auto& seen) { return !streamOf(seen).bytes.empty(); }));
  current.clear();
  sender.join();
  EXPECT_EQ(streamOf(farmer).bytes, "late start\n");
  EXPECT_EQ(streamOf(farmer).done, 1);
}

}  // namespace
}  // namespace kelvane::runner
