/*
 * Runs real child processes, mostly short shell scripts, and checks what runProcess reports about
 * them: collected output, exit code and status. A Command says what to run and with which
 * environment, streams and process group, while the Context limits how long it may take and kills
 * the child when it ends. Process groups and open descriptors are inspected through /proc, which
 * ties those tests to Linux. Where a pipe would get in the way, output goes to temporary files
 * that are already unlinked.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kelvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One row of the table: what to run and what has to come back. wantCode is -1 where the child did
// not start or died by a signal, as neither yields an exit status.
struct Case {
  const char* name;
  Command cmd;
  std::string wantOut;
  std::string wantErr;
  int wantCode;
  std::string wantStatus;  // empty: success
};

TEST(Subprocess, RunsAndReports) {
  ::setenv("KELVANE_SUBPROCESS_PARENT", "inherited", 1);
  ::setenv("KELVANE_SUBPROCESS_OVERRIDDEN", "parent", 1);
  fs::path dir = fs::canonical(fs::temp_directory_path());
  // One mebibyte is more than a pipe holds by default, so it cannot all be written to a child that
  // does not read. The run must still succeed, with neither a hang nor a broken pipe error.
  std::string big(1 << 20, 'x');
  // The printf row passes $HOME and * through literally because no shell is involved. In the
  // environment row the later of two entries for one name wins over both the earlier one and the
  // parent's value. Failures to start are reported in the status and leave both outputs empty.
  const Case cases[] = {
      {"both streams", {.argv = {"sh", "-c", "echo out; echo err >&2"}}, "out\n", "err\n", 0, ""},
      {"arguments pass unchanged",
       {.argv = {"printf", "[%s]", "a b", "c\nd", "$HOME", "*"}},
       "[a b][c\nd][$HOME][*]",
       "",
       0,
       ""},
      {"stdin",
       {.argv = {"cat"}, .stdinData = "line one\nline two"},
       "line one\nline two",
       "",
       0,
       ""},
      {"no stdin reads as empty", {.argv = {"cat"}}, "", "", 0, ""},
      {"child ignoring a large stdin", {.argv = {"true"}, .stdinData = big}, "", "", 0, ""},
      {"environment added and overriding",
       {.argv = {"sh", "-c",
                 "echo $KELVANE_SUBPROCESS_PARENT $KELVANE_SUBPROCESS_OVERRIDDEN "
                 "$KELVANE_SUBPROCESS_NEW"},
        .env = {"KELVANE_SUBPROCESS_OVERRIDDEN=first", "KELVANE_SUBPROCESS_NEW=new",
                "KELVANE_SUBPROCESS_OVERRIDDEN=child"}},
       "inherited child new\n",
       "",
       0,
       ""},
      {"working directory", {.argv = {"pwd"}, .dir = dir.string()}, dir.string() + "\n", "", 0, ""},
      {"exit status",
       {.argv = {"sh", "-c", "echo partial; echo why >&2; exit 3"}},
       "partial\n",
       "why\n",
       3,
       "exit status 3"},
      {"signal", {.argv = {"sh", "-c", "kill -TERM $$"}}, "", "", -1, "signal: terminated"},
      {"program not on PATH",
       {.argv = {"kelvane-no-such-program", "x"}},
       "",
       "",
       -1,
       "exec: \"kelvane-no-such-program\": executable file not found in $PATH"},
      {"program path that does not exist",
       {.argv = {"/nonexistent/prog"}},
       "",
       "",
       -1,
       "fork/exec /nonexistent/prog: no such file or directory"},
      {"missing directory",
       {.argv = {"pwd"}, .dir = "/nonexistent/dir"},
       "",
       "",
       -1,
       "chdir /nonexistent/dir: no such file or directory"},
      {"empty argv", {}, "", "", -1, "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = runProcess(Context::background(), c.cmd);
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_EQ(r.exitCode, c.wantCode);
    if (c.wantStatus.empty()) {
      EXPECT_TRUE(r.ok()) << r.status.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status.error().message(), c.wantStatus);
    }
  }
}

// A child that must not see the parent's secrets gets exactly the entries it is given, and the
// program is still looked up on the PATH among them.
TEST(Subprocess, EnvironmentOfItsOwn) {
  ::setenv("KELVANE_SUBPROCESS_SECRET", "hidden", 1);
  ProcessResult r = runProcess(
      Context::background(),
      {.argv = {"env"}, .env = {"PATH=/usr/bin:/bin", "ONLY=this"}, .inheritEnv = false});
  ASSERT_TRUE(r.ok()) << r.err;
  // env prints its entries as it received them, so the exact match also shows that nothing was
  // added and the order was kept.
  EXPECT_EQ(r.out, "PATH=/usr/bin:/bin\nONLY=this\n");
}

// Combined output keeps the order the child wrote its two streams in.
TEST(Subprocess, StderrIntoStdout) {
  ProcessResult r = runProcess(
      Context::background(),
      {.argv = {"sh", "-c", "echo one; echo two >&2; echo three; exit 2"}, .mergeStderr = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 2);
}

TEST(Subprocess, ExitCodeStaysReadableThroughWrapping) {
  ProcessResult r = runProcess(Context::background(), {.argv = {"sh", "-c", "exit 42"}});
  ASSERT_FALSE(r.ok());
  Error wrapped = wrap("running thing", r.status.error());
  // exitCodeOf does not go by the text: the error built below from the words "exit status 1" has
  // no code, and neither has a death by signal.
  EXPECT_EQ(exitCodeOf(wrapped), 42);
  ProcessResult sig = runProcess(Context::background(), {.argv = {"sh", "-c", "kill -KILL $$"}});
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.status.error().message(), "signal: killed");
  EXPECT_EQ(exitCodeOf(sig.status.error()), std::nullopt);
  EXPECT_EQ(exitCodeOf(Error("exit status 1")), std::nullopt);
}

// A reader that drained one stream before the other would block here: each stream gets far
// more than a pipe holds, interleaved, while stdin is still being fed.
TEST(Subprocess, LargeOutputsOnBothStreams) {
  // 8 MiB pass through cat between two stderr bursts of 3000000 bytes, so err holds 6000000 bytes:
  // e up to index 2999999 and f from 3000000 on.
  const size_t n = 8 << 20;
  std::string in(n, 'i');
  Command cmd{.argv = {"sh", "-c",
                       "head -c 3000000 /dev/zero | tr '\\0' e >&2; cat; "
                       "head -c 3000000 /dev/zero | tr '\\0' f >&2"},
              .stdinData = in};
  // Turns a deadlock into a failure after 60s instead of a test that does not return.
  auto [ctx, cancel] = withTimeout(Context::background(), 60s);
  ProcessResult r = runProcess(ctx, cmd);
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(r.out.size(), n);
  EXPECT_EQ(r.out, in);
  EXPECT_EQ(r.err.size(), 6000000u);
  EXPECT_EQ(r.err.find_first_not_of('e'), 3000000u);
}

TEST(Subprocess, StdoutSink) {
  size_t got = 0, calls = 0;
  Command cmd{.argv = {"head", "-c", "5000000", "/dev/zero"}};
  // With a sink set, output is handed over in chunks and r.out stays empty. An error returned from
  // the sink ends the run and becomes its status.
  cmd.stdoutSink = [&](std::string_view chunk) -> Status {
    got += chunk.size();
    calls++;
    return {};
  };
  ProcessResult r = runProcess(Context::background(), cmd);
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(got, 5000000u);
  // More than one call shows that the output was not gathered first and delivered whole.
  EXPECT_GT(calls, 1u);
  EXPECT_TRUE(r.out.empty());

  // A failing sink stops a child that would otherwise never end.
  Command endless{.argv = {"yes"}};
  endless.stdoutSink = [](std::string_view) -> Status { return fail("disk full"); };
  auto [ctx, cancel] = withTimeout(Context::background(), 30s);
  ProcessResult e = runProcess(ctx, endless);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status.error().message(), "disk full");
  // A context that is still live proves that the sink's error, not the 30s limit, ended the child.
  EXPECT_FALSE(ctx.done());
}

// Live (not zombie) processes whose process group is pgid.
int liveInGroup(pid_t pgid) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "stat");
    std::string line;
    // Processes can vanish during the scan and /proc also holds entries that are no processes, so
    // whatever has no readable stat is skipped.
    if (!f || !std::getline(f, line)) continue;
    // The program name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are read from after the last closing one. For "12 (a b) S 1 12" that yields state S,
    // parent 1 and group 12.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    // Killed processes stay listed as zombies until they are reaped; counting them would make a
    // finished group look alive.
    if (pgrp == pgid && state != 'Z' && state != 'X') n++;
  }
  return n;
}

TEST(Subprocess, ContextEndKillsTheWholeGroup) {
  struct {
    const char* name;
    bool deadline;
  } cases[] = {{"deadline", true}, {"cancel", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] =
        c.deadline ? withTimeout(Context::background(), 300ms) : withCancel(Context::background());
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([&cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
    }
    auto start = Clock::now();
    // The shell prints its own pid, which is also its group id because it leads a new group. It
    // then runs one sleep in the background and one in the foreground, so killing the shell alone
    // would leave sleeps behind.
    ProcessResult r = runProcess(ctx, {.argv = {"sh", "-c", "echo $$; sleep 100 & sleep 100"}});
    auto took = Clock::now() - start;
    // Destroying a joinable std::thread terminates the program, so the join has to come before the
    // assertions that can return early.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status.error().message(), "signal: killed");
    EXPECT_EQ(r.exitCode, -1);
    // The sleeps last 100s, so coming back within 10s shows that the kill ended the run.
    EXPECT_LT(took, 10s);
    pid_t pgid = std::stoi(r.out);
    ASSERT_GT(pgid, 1);
    int live = liveInGroup(pgid);
    // Killed processes may take a moment to disappear, so the group is looked at again for up to
    // 100 * 20ms = 2s.
    for (int i = 0; i < 100 && live > 0; i++) {
      std::this_thread::sleep_for(20ms);
      live = liveInGroup(pgid);
    }
    EXPECT_EQ(live, 0) << "the background sleep outlived its group";
  }
}

TEST(Subprocess, OutputToADescriptorAndMergedStreams) {
  char tmpl[] = "/tmp/kelvane-subprocess-out-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::unlink(tmpl);
  ::fcntl(fd, F_SETFL, O_APPEND);
  ASSERT_EQ(::write(fd, "before\n", 7), 7);
  // outputFd sends both streams to the file, so out and err stay empty. The file must show the
  // parent's line first, which means that the child appended to it and did not overwrite it.
  ProcessResult r = runProcess(
      Context::background(),
      {.argv = {"sh", "-c", "echo out; echo err >&2; echo out2; exit 4"}, .outputFd = fd});
  EXPECT_EQ(r.status.error().message(), "exit status 4");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::string file(100, '\0');
  // The writes have moved the file offset to the end; pread with an explicit offset of 0 reads
  // from the start regardless.
  ssize_t n = ::pread(fd, file.data(), file.size(), 0);
  ::close(fd);
  // A failed read returns -1, which must not reach resize as a huge unsigned size.
  file.resize(n > 0 ? n : 0);
  EXPECT_EQ(file, "before\nout\nerr\nout2\n");

  ProcessResult merged =
      runProcess(Context::background(),
                 {.argv = {"sh", "-c", "echo one; echo two >&2; echo three"}, .mergeStderr = true});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged.out, "one\ntwo\nthree\n");
  EXPECT_EQ(merged.err, "");
}

TEST(Subprocess, RemovedEnvironmentNames) {
  ::setenv("KELVANE_UNSET_SECRET", "s3cret", 1);
  ::setenv("KELVANE_UNSET_KEPT", "kept", 1);
  // KELVANE_UNSET_ADDED is in both lists to pin down their order: removal applies to what is
  // inherited, and additions come after it. The sort makes the result independent of the order of
  // the environment.
  ProcessResult r = runProcess(Context::background(),
                               {.argv = {"sh", "-c", "env | grep ^KELVANE_UNSET_ | sort"},
                                .env = {"KELVANE_UNSET_ADDED=a"},
                                .unsetEnv = {"KELVANE_UNSET_SECRET", "KELVANE_UNSET_ADDED"}});
  ::unsetenv("KELVANE_UNSET_SECRET");
  ::unsetenv("KELVANE_UNSET_KEPT");
  // Comes after the variables are cleared, since a failed ASSERT returns from the test at once.
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  // An entry added explicitly survives; the removed inherited one is gone.
  EXPECT_EQ(r.out, "KELVANE_UNSET_ADDED=a\nKELVANE_UNSET_KEPT=kept\n");
}

TEST(Subprocess, KillGroupOnExitEndsLeftoverChildren) {
  // By default a background child outlives the shell that started it; with killGroupOnExit the
  // rest of the group goes down when the shell exits. The context does not end here, so it plays
  // no part.
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killGroupOnExit" : "default");
    // Filled in by onStart with the child's pid, which serves as the group id below.
    pid_t started = 0;
    char tmpl[] = "/tmp/kelvane-subprocess-grp-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::unlink(tmpl);
    // The leftover sleep writes to the file, not to a pipe the runner would wait on.
    ProcessResult r = runProcess(Context::background(), {.argv = {"sh", "-c", "sleep 100 & exit 0"},
                                                         .outputFd = fd,
                                                         .onStart = [&](int pid) { started = pid; },
                                                         .killGroupOnExit = kill});
    ::close(fd);
    ASSERT_TRUE(r.ok()) << r.status.error().message();
    ASSERT_GT(started, 1);
    int live = liveInGroup(started);
    // Waiting makes sense only after a kill. In the default round the sleep is meant to be alive,
    // and polling would just cost two seconds.
    for (int i = 0; i < 100 && live > 0 && kill; i++) {
      std::this_thread::sleep_for(20ms);
      live = liveInGroup(started);
    }
    if (kill) {
      EXPECT_EQ(live, 0);
    } else {
      // The shell has exited, so the sleep is the one process left. It is then killed through the
      // negative pid, which addresses the whole group, so that it does not linger for 100s.
      EXPECT_EQ(live, 1);
      ::kill(-started, SIGKILL);
    }
  }
}

TEST(Subprocess, EndedContextStartsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  fs::path marker = fs::temp_directory_path() / ("kelvane-subprocess-" + std::to_string(getpid()));
  // Had the command run at all, touch would have left the marker behind, so its absence shows that
  // no child did its work.
  ProcessResult r = runProcess(ctx, {.argv = {"touch", marker.string()}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.status.error(), errCanceled));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Subprocess, ChildGetsOnlyStandardStreams) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 are the standard streams, which the child does get, so the probe has to lie
  // beyond them.
  ASSERT_GE(leaky, 3);
  std::string fd = std::to_string(leaky);
  // The shell looks up the descriptor number in its own /proc entry. The final true keeps the exit
  // status at 0 when nothing is found.
  ProcessResult r =
      runProcess(Context::background(),
                 {.argv = {"sh", "-c", "test -e /proc/$$/fd/" + fd + " && echo leaked; true"}});
  ::close(leaky);
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(r.out, "");
}

TEST(Subprocess, ManyThreadsAtOnce) {
  // 8 * 25 = 200 children run, several at a time. Each returns a word of its own through both
  // streams, so output or descriptors mixed up between runs show as a mismatch.
  constexpr int kThreads = 8, kRuns = 25;
  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < kRuns; i++) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        // The first argument after the script becomes $0, so the word reaches stderr by way of the
        // arguments and stdout by way of stdin.
        ProcessResult r =
            runProcess(Context::background(),
                       {.argv = {"sh", "-c", "cat; echo \"$0\" >&2", word}, .stdinData = word});
        if (r.ok() && r.out == word && r.err == word + "\n") good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, kThreads * kRuns);
}

// Reads back what a child wrote to an unlinked temporary file.
class TempFd {
 public:
  TempFd() {
    char tmpl[] = "/tmp/kelvane-subprocess-fd-XXXXXX";
    // The path is needed only until the file is open; after the unlink the file lasts as long as a
    // descriptor to it.
    fd_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
  }
  // The object owns its descriptor, so it must not be copied: each copy would close the same
  // number.
  ~TempFd() { ::close(fd_); }
  int get() const { return fd_; }
  // Reads up to 4096 bytes from the start of the file, wherever the offset stands. An empty file
  // and a failed read both give an empty string.
  std::string text() const {
    std::string s(4096, '\0');
    ssize_t n = ::pread(fd_, s.data(), s.size(), 0);
    s.resize(n > 0 ? n : 0);
    return s;
  }

 private:
  int fd_;
};

TEST(Subprocess, SeparateStreamsToDescriptors) {
  TempFd in, out, err;
  // pwrite leaves the file offset at 0, so the child starts reading at the first byte. After a
  // plain write the offset would stand at the end and the child would read nothing.
  ASSERT_EQ(::pwrite(in.get(), "typed\n", 6, 0), 6);
  // One stream handed to a descriptor, the other still collected.
  ProcessResult r =
      runProcess(Context::background(),
                 {.argv = {"sh", "-c", "echo to-out; echo to-err >&2"}, .stderrFd = err.get()});
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(r.out, "to-out\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(err.text(), "to-err\n");

  // A descriptor for stdin takes precedence over stdinData, so the child has to see "typed".
  // stderr has no descriptor here and is still collected.
  ProcessResult r2 =
      runProcess(Context::background(), {.argv = {"sh", "-c", "read x; echo got $x; echo e >&2"},
                                         .stdinData = "ignored when a descriptor is given\n",
                                         .stdinFd = in.get(),
                                         .stdoutFd = out.get()});
  ASSERT_TRUE(r2.ok()) << r2.status.error().message();
  EXPECT_EQ(r2.out, "");
  EXPECT_EQ(r2.err, "e\n");
  EXPECT_EQ(out.text(), "got typed\n");
}

TEST(Subprocess, SameGroupStaysInTheCallersGroup) {
  std::string ours = std::to_string(::getpgrp());
  for (bool same : {false, true}) {
    SCOPED_TRACE(same ? "same group" : "own group");
    // Field 5 of stat is the process group. Splitting on spaces works here because the name sh
    // contains none.
    ProcessResult r =
        runProcess(Context::background(),
                   {.argv = {"sh", "-c", "cut -d' ' -f5 /proc/$$/stat"}, .sameGroup = same});
    ASSERT_TRUE(r.ok()) << r.status.error().message();
    // Comparing the match itself with same demands a different group in the first round and the
    // caller's group in the second.
    EXPECT_EQ(r.out == ours + "\n", same) << r.out;
  }
  // An ended context kills the child alone, never the caller's group.
  auto [ctx, cancel] = withTimeout(Context::background(), 50ms);
  // Were the signal sent to the group, it would hit the test program too, so reaching the next
  // line is part of the check.
  ProcessResult r = runProcess(ctx, {.argv = {"sleep", "30"}, .sameGroup = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "signal: killed");
}

}  // namespace
}  // namespace kelvane
