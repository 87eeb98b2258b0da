/*
 * Takes one job from assignment to its final report. startJob validates the job, opens its output
 * file and prepares the command on the calling thread, then leaves the process to a waiter thread
 * and returns once that process has started or failed to. The output file ties the steps together:
 * the preamble, the check and the closing description are appended to it, and finish reads it back
 * for the report. Once the file is open, each path must end in exactly one call of finish, which
 * closes and removes the file and clears the current output.
 */
#include "runner/job.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/randid.h"
#include "base/system_error.h"
#include "base/unicode.h"
#include "core/checkfile.h"
#include "log/log.h"
#include "runner/clone.h"
#include "runner/sandbox.h"

namespace kelvane::runner {

namespace {

// One line on standard error, written whole.
void say(const core::Job& job, std::string_view what) {
  std::string line = jobText(job) + " " + std::string(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A short write carries on from where it stopped. On an error other than EINTR the rest is dropped
// without telling the caller.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the report tells what is missing
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// An empty search text would match at every position and never end, hence the early return. The
// search resumes after the inserted text, so replacing a with aa in ba gives baa and stops there.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
}

// An empty text passes, so checkJob tests the length as well.
bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The Checkfile of the job's directory, read without following a symbolic link anywhere below
// the clone: a link would run a command from outside the repository. Anything but a regular
// file is refused.
Result<std::string> readCheckfile(const std::string& repoDir, const std::string& dir) {
  // This joined path serves the error messages; the file itself is reached through descriptors,
  // one directory at a time.
  const std::string path = (dir == "/" ? repoDir : repoDir + dir) + "/Checkfile";
  int at = ::open(repoDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return fail("open " + path + ": " + errnoText(errno));
  // Starts at 1 to skip the leading slash: /a/b opens a, then b inside it, while / never enters
  // the loop. At the top of each round, at is the one directory held open.
  for (size_t from = 1; from < dir.size();) {
    size_t end = dir.find('/', from);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(from, end - from);
    from = end + 1;
    if (part.empty()) continue;
    int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, because close may overwrite errno.
    int e = errno;
    ::close(at);
    if (next < 0) {
      // O_DIRECTORY and O_NOFOLLOW are both set, so a symbolic link may be refused with either of
      // these codes.
      if (e == ELOOP || e == ENOTDIR) {
        return fail("open " + path + ": " + part + " is not a directory of the repository");
      }
      return fail("open " + path + ": " + errnoText(e));
    }
    at = next;
  }
  // Non-blocking, so that a FIFO in its place cannot hold the job.
  int fd = ::openat(at, "Checkfile", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int e = errno;
  ::close(at);
  if (fd < 0 && e == ELOOP) return fail("open " + path + ": not a regular file (a symbolic link)");
  if (fd < 0) return fail("open " + path + ": " + errnoText(e));
  struct stat st;
  // The open descriptor is examined rather than the path, so the file that was checked is the one
  // that gets read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("open " + path + ": not a regular file");
  }
  std::string out;
  char buf[16 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail("read " + path + ": " + errnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// A decoding error of size 1 marks a bad byte, whereas a genuine U+FFFD in the text takes three
// bytes and is copied as it stands. The bytes a, FF, 00, b come out as a, U+FFFD, b.
std::string cleanDescription(std::string_view desc) {
  std::string out;
  out.reserve(desc.size());
  while (!desc.empty()) {
    DecodedRune r = decodeRune(desc);
    if (r.rune == kRuneError && r.size == 1) {
      appendRune(out, kRuneError);
    } else if (desc[0] != '\0') {
      out.append(desc.substr(0, r.size));
    }
    desc.remove_prefix(r.size);
  }
  return out;
}

std::string jobText(const core::Job& job) {
  return fmt::format("{{{} {} {} {}}}", job.Repo, job.SHA, job.Dir, job.Name);
}

// This must pass before the job's fields are used in paths. Empty directory parts are accepted, so
// / and /a//b are valid, and readCheckfile skips such parts; in /a/.. the second part is refused.
Status checkJob(const core::Job& job) {
  if (!core::isSlugText(job.Repo)) return fail("bad job: bad repo " + job.Repo);
  if (job.SHA.size() != 40 || !isLowerHex(job.SHA)) return fail("bad job: bad commit hash");
  if (!job.Dir.starts_with('/')) return fail("bad job: bad directory " + job.Dir);
  for (size_t at = 1; at <= job.Dir.size();) {
    size_t end = job.Dir.find('/', at);
    if (end == std::string::npos) end = job.Dir.size();
    std::string_view part = std::string_view(job.Dir).substr(at, end - at);
    if (part == "." || part == "..") return fail("bad job: bad directory " + job.Dir);
    at = end + 1;
  }
  if (job.Name.empty() || job.Name.find('/') != std::string::npos) {
    return fail("bad job: bad name " + job.Name);
  }
  return ok();
}

// Held through a shared pointer, because the waiter thread goes on using it after startJob has
// returned.
struct JobRunner::Run {
  core::Job job;
  Clock::time_point start;
  int fd = -1;  // the output file, opened for appending
  std::string path;
  std::string repoDir;
  std::string jobDir;

  std::chrono::nanoseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  }
};

JobRunner::JobRunner(const Options& opts, const Paths& paths, BoxAPI& api, CurrentOutput& current,
                     std::string host, Context life)
    : opts_(opts),
      paths_(paths),
      api_(api),
      current_(current),
      host_(std::move(host)),
      life_(std::move(life)) {}

// Reads and clears in one step under the lock, so a job is handed out once. There is room for one
// job; a later one takes the place of an earlier one not yet collected.
std::optional<core::Job> JobRunner::takeUnreported() {
  std::lock_guard lock(mu_);
  return std::exchange(unreported_, std::nullopt);
}

bool JobRunner::report(const core::Job& job, std::string_view status, std::string desc,
                       std::string output, std::chrono::nanoseconds elapsed) {
  core::BoxJobUpdateReq req{.Job = job,
                            .Status = std::string(status),
                            .Desc = cleanDescription(desc),
                            .URL = "",
                            .Output = std::move(output),
                            .Elapsed = elapsed};
  // A 400 is an answer about the values themselves, so it also ends the retry loop below.
  auto refused = [](const Status& st) { return !st && httpStatusOf(st.error()) == 400; };
  Status st = api_.runStatus(life_, req);
  auto wait = opts_.timing.reportBackoff;
  for (int i = 0; !st && !refused(st) && status != core::kStatePending && i < kReportRetries; ++i) {
    // A true result means the runner's life ended during the wait, so the remaining attempts are
    // dropped.
    if (life_.waitFor(wait)) break;
    wait *= 2;
    st = api_.runStatus(life_, req);
  }
  if (st) return true;
  log::printkv(life_, "job", job, "status", status, "error", st.error());
  if (status == core::kStatePending || life_.done()) return false;
  if (refused(st)) {
    // The same values would be refused again, however often the job ran: the job ends as an
    // error of its own, once; if that is refused too, it is given up, not run again.
    if (req.Status != core::kStateError || !req.Desc.starts_with(kRefusedReport)) {
      // The second report carries the error status and the prefix that the condition above looks
      // for, so a second refusal cannot lead to a third report.
      report(job, core::kStateError, std::string(kRefusedReport) + st.error().message(),
             std::move(req.Output), elapsed);
    }
    return false;
  }
  std::lock_guard lock(mu_);
  unreported_ = job;
  return false;
}

StopAction JobRunner::startJob(const core::Job& job) {
  if (job.empty()) return [] {};
  auto run = std::make_shared<Run>();
  run->job = job;
  run->start = Clock::now();
  say(job, "begin running job");
  report(job, core::kStatePending, "running", "", std::chrono::nanoseconds(0));

  // For failures before the output file is open. It reports directly, since finish would try to
  // read, close and remove a file that is not there.
  auto fileFailure = [&](const Error& err) -> StopAction {
    say(job, err.message());
    report(job, core::kStateError, err.message(), "", run->elapsed());
    return [] {};
  };
  if (auto s = checkJob(job); !s) return fileFailure(s.error());
  auto random = randomHex(10);
  if (!random) return fileFailure(random.error());
  run->path = paths_.outDir + "/" + outputFileName(job, *random);
  // O_APPEND puts each write at the current end of the file, so the description that finish adds
  // lands after what the check printed.
  run->fd = ::open(run->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (run->fd < 0) return fileFailure(Error("open " + run->path + ": " + errnoText(errno)));
  // Set only once the file exists, so that a live sender which finds the job current has something
  // to open.
  current_.set(job, run->path);

  run->repoDir = paths_.repoDir(job.Repo);
  run->jobDir = job.Dir == "/" ? run->repoDir : run->repoDir + job.Dir;

  // The deadline covers the set-up as well as the check: with a limit of 10 minutes, a clone that
  // takes 3 leaves the command about 7.
  auto [ctx, cancel] = withTimeout(life_, opts_.jobTimeout);
  auto cmd = prepare(ctx, *run);
  if (!cmd) {
    cancel();
    say(job, cmd.error().message());
    finish(*run, std::string(core::kStateError), cmd.error().message());
    return [] {};
  }

  struct Running {
    Canceler cancel;
    std::thread waiter;
  };
  // Shared because StopAction is a std::function, which needs a copyable callable, and a
  // std::thread can only be moved.
  auto running = std::make_shared<Running>();
  running->cancel = std::move(cancel);
  // Carries the outcome of the start from the waiter to startJob. It must be set exactly once, by
  // onStart or by the branch for a process that never started; a second set_value would throw.
  auto started = std::make_shared<std::promise<Status>>();
  std::future<Status> startedFuture = started->get_future();
  running->waiter = std::thread([this, run, ctx, cmd = std::move(*cmd), started]() mutable {
    bool didStart = false;
    cmd.onStart = [&](int) {
      didStart = true;
      started->set_value(ok());
    };
    ProcessResult res = runProcess(ctx, cmd);
    // The waiter leaves without calling finish here; startJob does that after joining it, so the
    // file is still closed only once.
    if (!didStart) {
      started->set_value(fail(res.status.error()));
      return;
    }
    std::string status, desc;
    if (!res.ok()) {
      const std::string why = res.status.error().message();
      // A timeout, a stop and the end of the runner all show up as a finished context and are
      // reported as an error. A command that fails while the context still runs is the check's own
      // failure. A command that succeeded stays a success whatever the context says.
      if (ctx.done()) {
        status = core::kStateError;
        desc = "canceled automatically: " + ctx.err().error().message() + ": " + why;
      } else {
        say(run->job, "failure running job " + why);
        status = core::kStateFailure;
        desc = why;
      }
    } else {
      say(run->job, "success running job");
      status = core::kStateSuccess;
      // One decimal place: 12.34 seconds becomes 12.3s.
      desc = fmt::format("{:.1f}s", std::chrono::duration<double>(run->elapsed()).count());
    }
    finish(*run, std::move(status), std::move(desc));
  });
  Status st = startedFuture.get();
  if (!st) {
    running->waiter.join();
    running->cancel.cancel();
    say(job, st.error().message());
    finish(*run, std::string(core::kStateError), st.error().message());
    return [] {};
  }
  // Cancelling comes first, as joining alone would wait for the check to run its course. The
  // action must be called exactly once, even for a job that has ended by itself: destroying an
  // unjoined std::thread terminates the program, and joining twice throws.
  return [running] {
    running->cancel.cancel();
    running->waiter.join();
  };
}

Result<Command> JobRunner::prepare(const Context& ctx, Run& run) {
  writeAll(run.fd, "starting job " + jobText(run.job) + "\n");
  writeAll(run.fd, "runner host " + host_ + "\n");

  // Git's output is held back here and reaches the file only if the set-up fails, after the token
  // has been replaced; a successful set-up leaves just the timing line.
  std::string collected;
  auto setupStart = Clock::now();
  SetupRequest setup{.cloneURL = opts_.gitURL + "/" + run.job.Repo + ".git",
                     .repoDir = run.repoDir,
                     .sha = run.job.SHA,
                     .env = gitEnv(),
                     .gitArgs = gitConfigArgs(opts_),
                     .credentials = credentialAnswer(opts_),
                     .fetchRetry = opts_.timing.fetchRetry};
  auto timing = setupJob(ctx, setup, collected);
  if (!timing) {
    replaceAll(collected, opts_.token, "[redacted]");
    writeAll(run.fd, collected);
    const Error& err = timing.error();
    // The prefix tells the reader whom to look to: infra for the two fixed set-up errors, clone
    // for other failures.
    if (is(err, errGitAuth) || is(err, errMissingCommit)) return fail("infra", err);
    return fail("clone", err);
  }
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - setupStart);
  writeAll(run.fd, "setup ok " + formatDuration(took) + " " + *timing + "\n");

  const std::string checkfilePath = run.jobDir + "/Checkfile";
  auto text = readCheckfile(run.repoDir, run.job.Dir);
  if (!text) return fail(text.error());
  auto checks = core::parseCheckfile(*text);
  if (!checks) {
    writeAll(run.fd, fmt::format("parse {}: {}\n", checkfilePath, checks.error().message()));
    return fail(checks.error());
  }
  auto entry = checks->find(run.job.Name);
  if (entry == checks->end()) {
    writeAll(run.fd, "cannot find Checkfile entry " + run.job.Name + "\n");
    return fail("cannot find Checkfile entry " + run.job.Name);
  }
  const std::string& command = entry->second;

  const std::string toolDir = paths_.toolDir(run.job.Repo);
  if (auto s = mkdirAll(toolDir, 0700); !s) return fail(s.error());
  writeAll(run.fd, "cd " + run.jobDir + "\n");
  writeAll(run.fd, command + "\n");
  // With -e and pipefail a failing stage inside a pipe also fails the check; false | cat would
  // otherwise count as success.
  std::vector<std::string> argv = {"/bin/bash", "-eo", "pipefail", "-c", command};
  // In the sandbox the repo's tool directory is $HOME/bin.
  std::string tools = toolDir;
  if (opts_.sandbox) {
    tools = opts_.home + "/bin";
    argv = sandboxArgv({.bwrap = opts_.bwrap,
                        .home = opts_.home,
                        .repoDir = run.repoDir,
                        .toolDir = toolDir,
                        .jobDir = run.jobDir},
                       argv);
  }
  // PATH is searched from the tool directory to the clone's bin and then to the runner's own path.
  // GOBIN names that same first directory, so a tool installed by a check is found ahead of others
  // with its name.
  return Command{
      .argv = std::move(argv),
      .dir = run.jobDir,
      .env = {"HOME=" + opts_.home, "GOBIN=" + tools,
              "PATH=" + tools + ":" + run.repoDir + "/bin:" + opts_.path},
      .unsetEnv = {"BOX_TOKEN", "RUNNER_TOKEN"},
      .outputFd = run.fd,
      .killGroupOnExit = true,
  };
}

// The description is appended before the file is read back, so it is in the file for the scan and
// the report. The error line found afterwards goes into the report's description alone.
void JobRunner::finish(Run& run, std::string status, std::string desc) {
  writeAll(run.fd, desc + "\n");
  std::string output;
  // A second descriptor is needed because run.fd was opened for writing only.
  int rfd = ::open(run.path.c_str(), O_RDONLY | O_CLOEXEC);
  std::optional<Error> openErr;
  if (rfd < 0) openErr = Error("open " + run.path + ": " + errnoText(errno));
  Result<std::string> line = openErr ? fail(*openErr) : findErrorLine(rfd, run.jobDir, run.repoDir);
  if (!line) line = "scanning output: " + line.error().message();
  // With the description exit 1 and the line x.cc:4: error, the report says exit 1: x.cc:4: error.
  if (!line->empty() && status != core::kStateSuccess) desc += ": " + *line;

  Result<std::string> read = openErr ? fail(*openErr) : readReportOutput(rfd);
  if (read) {
    output = std::move(*read);
  } else {
    say(run.job, "cannot read output file " + read.error().message());
    // An unreadable output file turns even a successful check into an error.
    status = core::kStateError;
    desc = "reading output: " + read.error().message();
  }
  report(run.job, status, std::move(desc), std::move(output), run.elapsed());

  if (rfd >= 0) ::close(rfd);
  ::close(run.fd);
  run.fd = -1;
  // A live sender that already has the file open can still read to its end, since unlinking
  // removes the name and not the data. The job stops being current only after this, which is the
  // sender's cue to finish.
  if (::unlink(run.path.c_str()) != 0 && errno != ENOENT) {
    say(run.job, "cannot remove output file " + errnoText(errno));
  }
  current_.clear();
}

}  // namespace kelvane::runner
