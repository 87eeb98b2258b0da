/*
 * Checks how job output passes from a box that sends chunks to a watcher who reads them, with one
 * stream per box and job. get() opens the stream and makes the job the one poll() reports to that
 * box; send() then holds the box until its chunk is read, or returns at once when nobody watches.
 * A last chunk, a cancelled context, or a reader destroyed or overwritten lets the box go. Because
 * send() blocks, the tests that pass data run the box's side on a second thread.
 */
#include "farmer/live/output_streams.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kelvane::farmer::live {
namespace {

using namespace std::chrono_literals;

const core::Job kJob{"web", "0a1b", "/", "lint"};
const core::Job kOther{"web", "0a1b", "/api", "test"};

// Reads until the end, failing the test on an error.
std::string readAll(OutputReader& r) {
  std::string out;
  for (;;) {
    // Three outcomes: an error, no value at the end of the stream, or a piece of output. Reading
    // with 4, less than the 6 bytes of "hello ", makes a chunk span several reads.
    auto chunk = r.read(4);
    if (!chunk) {
      ADD_FAILURE() << chunk.error().message();
      return out;
    }
    if (!*chunk) return out;
    out += **chunk;
  }
}

TEST(OutputStreams, ChunksFlowFromBoxToWatcherInOrder) {
  OutputStreams s;
  auto [ctx, cancel] = withCancel(Context::background());
  auto reader = s.get(ctx, "box1", kJob);
  ASSERT_TRUE(reader);
  EXPECT_EQ(s.poll(ctx, "box1"), kJob);

  std::thread box([&] {
    s.send("box1", "hello ", false, kJob);
    s.send("box1", "world\n", false, kJob);
    s.send("box1", "bye", true, kJob);  // data and end together
  });
  EXPECT_EQ(readAll(*reader), "hello world\nbye");
  box.join();
}

TEST(OutputStreams, DoneWithoutDataOnlyEnds) {
  OutputStreams s;
  auto [ctx, cancel] = withCancel(Context::background());
  auto reader = s.get(ctx, "box1", kJob);
  ASSERT_TRUE(reader);
  // Can run on the test's own thread because there is no data to wait for. A chunk with data would
  // hold send() here, before readAll() is ever reached.
  s.send("box1", "", true, kJob);
  EXPECT_EQ(readAll(*reader), "");
  // The key is free again once the stream ended.
  EXPECT_TRUE(s.get(ctx, "box1", kJob));
}

TEST(OutputStreams, SecondWatcherOfSameKeyIsRefused) {
  OutputStreams s;
  auto [ctx, cancel] = withCancel(Context::background());
  auto first = s.get(ctx, "box1", kJob);
  ASSERT_TRUE(first);
  auto second = s.get(ctx, "box1", kJob);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "already watching");
  // Another box or another job is a different stream.
  EXPECT_TRUE(s.get(ctx, "box2", kJob));
  EXPECT_TRUE(s.get(ctx, "box1", kOther));
}

TEST(OutputStreams, ChunkNobodyWatchesIsDropped) {
  OutputStreams s;
  auto [ctx, cancel] = withCancel(Context::background());
  // Before anyone watches: the box is not held, and nothing is kept for a watcher to come.
  auto start = Clock::now();
  s.send("box1", "before ", false, kJob);
  s.send("box1", "before ", true, kJob);
  EXPECT_LT(Clock::now() - start, 1s);

  auto reader = s.get(ctx, "box1", kJob);
  ASSERT_TRUE(reader);
  std::thread box([&] {
    // Another job on the same box, and the same job on another box: nobody watches those.
    s.send("box1", "other job ", false, kOther);
    s.send("box2", "other box ", false, kJob);
    // Reached only if the two sends above returned without a reader; if either blocked, readAll()
    // below would wait for good.
    s.send("box1", "watched", true, kJob);
    // After the last chunk, the stream is gone.
    s.send("box1", " late", true, kJob);
  });
  EXPECT_EQ(readAll(*reader), "watched");
  // The box thread has to finish before the key is taken again: a " late" still on its way could
  // reach the new reader and end its stream before "next".
  box.join();

  auto again = s.get(ctx, "box1", kJob);
  ASSERT_TRUE(again);
  std::thread next([&] { s.send("box1", "next", true, kJob); });
  EXPECT_EQ(readAll(*again), "next");
  next.join();
}

TEST(OutputStreams, PollWithoutWantedJobReturnsEmptyAtDeadline) {
  OutputStreams s;
  auto [ctx, cancel] = withTimeout(Context::background(), 50ms);
  EXPECT_TRUE(s.poll(ctx, "box1").empty());
  EXPECT_TRUE(ctx.done());
}

TEST(OutputStreams, PollWakesWhenAJobBecomesWanted) {
  OutputStreams s;
  auto [pctx, pcancel] = withTimeout(Context::background(), 10s);
  auto polled = std::async(std::launch::async, [&] { return s.poll(pctx, "box1"); });
  // Gives the poller time to start waiting, so that get() has to wake it. If the thread is slower,
  // poll() finds the job already wanted and the result is the same.
  std::this_thread::sleep_for(20ms);
  auto [wctx, wcancel] = withCancel(Context::background());
  auto reader = s.get(wctx, "box1", kJob);
  ASSERT_TRUE(reader);
  // The 5 s limit is shorter than the poll's own 10 s, so a poll that merely ran out of time fails
  // here.
  ASSERT_EQ(polled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(polled.get(), kJob);
}

TEST(OutputStreams, WatcherLeavingBeforePollWithdrawsWantedJob) {
  OutputStreams s;
  {
    auto [ctx, cancel] = withCancel(Context::background());
    auto reader = s.get(ctx, "box1", kJob);
    ASSERT_TRUE(reader);
    auto reader2 = s.get(ctx, "box1", kOther);
    ASSERT_TRUE(reader2);
    // Both readers share this context, but only the first reads after the cancel; the second is
    // just destroyed at the end of the block. Neither job may be left for poll().
    cancel();
    auto r = reader->read();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), errCanceled));
  }
  auto [pctx, pcancel] = withTimeout(Context::background(), 30ms);
  EXPECT_TRUE(s.poll(pctx, "box1").empty());
}

TEST(OutputStreams, SendBlocksUntilReadAndIsReleasedWhenWatcherLeaves) {
  OutputStreams s;
  auto [ctx, cancel] = withCancel(Context::background());
  auto reader = s.get(ctx, "box1", kJob);
  ASSERT_TRUE(reader);
  auto sent = std::async(std::launch::async, [&] { s.send("box1", "chunk", false, kJob); });
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);  // nobody read yet
  cancel();                                                     // the watcher goes away
  EXPECT_EQ(sent.wait_for(5s), std::future_status::ready);
}

TEST(OutputStreams, DestroyedReaderFreesKeyAndReleasesBox) {
  OutputStreams s;
  auto [ctx, cancel] = withCancel(Context::background());
  // Declared outside the block so that the reader is destroyed first. The destructor of a future
  // from std::async waits for its task; inside the block it would run before the reader's and wait
  // for a send that only the reader's end releases.
  std::future<void> sent;
  {
    auto reader = s.get(ctx, "box1", kJob);
    ASSERT_TRUE(reader);
    sent = std::async(std::launch::async, [&] { s.send("box1", "chunk", false, kJob); });
    // Lets the send block on the live reader first; started after the reader is gone, it would
    // return simply because nobody watches.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(s.get(ctx, "box1", kJob));
}

// A reader given another's stream lets go of its own first, as if it were destroyed.
TEST(OutputStreams, AReaderMovedOntoAnotherReleasesTheOldStream) {
  OutputStreams s;
  auto [ctx, cancel] = withCancel(Context::background());
  auto reader = s.get(ctx, "box1", kJob);
  ASSERT_TRUE(reader);
  auto other = s.get(ctx, "box1", kOther);
  ASSERT_TRUE(other);
  std::future<void> sent =
      std::async(std::launch::async, [&] { s.send("box1", "chunk", false, kJob); });
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);  // nobody read yet

  *reader = std::move(*other);
  EXPECT_EQ(sent.wait_for(5s), std::future_status::ready) << "the box is let go";
  EXPECT_TRUE(s.get(ctx, "box1", kJob)) << "the job can be watched again";
  // The moved stream still works.
  std::future<void> more =
      std::async(std::launch::async, [&] { s.send("box1", "more", true, kOther); });
  // reader now holds kOther's stream, and the done flag on this chunk ends the loop in readAll().
  EXPECT_EQ(readAll(*reader), "more");
  EXPECT_EQ(more.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace kelvane::farmer::live
