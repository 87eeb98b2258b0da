#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <unordered_set>

#include "base/system_error.h"
#include "base/text.h"

extern char** environ;

namespace kelvane {

const ErrorKind kExitError{"exit"};

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

ProcessResult failed(std::string msg) {
  ProcessResult r;
  r.status = fail(std::move(msg));
  return r;
}

// Keeps our descriptors off 0, 1 and 2, so that setting up the child's standard streams can
// never overwrite one of them (a daemon may run with those closed).
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  Fd r(aboveStdio(p[0]));
  Fd w(aboveStdio(p[1]));
  if (!r.valid() || !w.valid()) return fail("pipe: " + errnoText(errno));
  readEnd = std::move(r);
  writeEnd = std::move(w);
  return {};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string_view keyOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The parent's environment (when inherit) with extra entries added; a later entry wins over an
// earlier one of the same name.
std::vector<std::string> childEnv(const std::vector<std::string>& extra,
                                  const std::vector<std::string>& removed, bool inherit) {
  std::vector<std::string> env;
  std::unordered_set<std::string_view> overridden;
  for (const auto& e : extra) overridden.insert(keyOf(e));
  for (const auto& name : removed) overridden.insert(name);
  for (char** p = environ; inherit && p != nullptr && *p != nullptr; ++p) {
    if (!overridden.contains(keyOf(*p))) env.emplace_back(*p);
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < extra.size() && !later; ++j) {
      later = keyOf(extra[j]) == keyOf(extra[i]);
    }
    if (!later) env.push_back(extra[i]);
  }
  return env;
}

Result<std::string> lookPath(const std::string& file, const std::vector<std::string>& env) {
  if (file.find('/') != std::string::npos) return file;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  if (!file.empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = path.find(':', start);
      std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + file;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return fail("exec: " + quote(file) + ": executable file not found in $PATH");
}

// Signal names as Go's os/exec prints them.
std::string signalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

Status waitStatusError(int ws, int& exitCode) {
  if (WIFEXITED(ws)) {
    exitCode = WEXITSTATUS(ws);
    if (exitCode == 0) return {};
    return fail(
        Error("exit status " + std::to_string(exitCode), &kExitError, std::to_string(exitCode)));
  }
  std::string msg = "signal: " + signalName(WTERMSIG(ws));
  if (WCOREDUMP(ws)) msg += " (core dumped)";
  return fail(Error(std::move(msg), &kExitError));
}

// A write to a pipe whose reader has gone raises SIGPIPE at the writing thread. Blocking it
// here (and swallowing a pending one afterwards) keeps the process alive whatever its own
// SIGPIPE disposition is.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    if (raised_ && !sigismember(&old_, SIGPIPE)) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool raised_ = false;
};

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

constexpr size_t kChunk = 64 * 1024;

// One child process from its start to its end: spawned with the parent's ends of its pipes,
// pumped (stdin fed, stdout and stderr drained) until its pipes close and it has exited, and
// reaped. It leads its own process group (unless the command keeps it in ours), which is
// killed when the context ends.
class Child {
 public:
  // Starts cmd as path with env. Its standard streams go where the command says: pipes to us
  // for what is collected or fed, the caller's descriptors, or /dev/null for input.
  static Result<Child> spawn(const Command& cmd, const std::string& path,
                             const std::vector<std::string>& env);

  // Feeds stdin, collects stdout (or hands it to the sink) and stderr into res until both
  // pipes are at their end and the child has exited, or until the group is dead. The group
  // gets SIGKILL when ctx ends or the sink fails; a failure of the pump itself is res.status.
  void pump(const Context& ctx, ProcessResult& res);

  // Waits for the child unless pump saw it exit, kills what is left of its group when the
  // command asks for it, and sets res's exit code and status.
  void reap(ProcessResult& res);

 private:
  explicit Child(const Command& cmd) : cmd_(&cmd), ownGroup_(!cmd.sameGroup) {}
  void killGroup();
  // One waitpid; exited_ once the child is gone.
  void wait(int flags);
  // Reads what is there from fd into res (or the sink); closes fd at its end.
  void drain(Fd& fd, bool isStdout, ProcessResult& res);
  // Writes what stdin can take now; closes it once everything went (or the child left).
  void feed(std::optional<SigpipeBlock>& sigpipe);

  const Command* cmd_;
  bool ownGroup_;
  pid_t pid_ = -1;
  Fd inW_, outR_, errR_;
  Fd wake_;   // written when the context ends
  Fd pidfd_;  // lets poll notice the exit; without it (old kernels) we look every few ms
  bool exited_ = false, killed_ = false;
  int ws_ = 0;
  size_t inOff_ = 0;
  std::optional<Error> sinkErr_;
};

Result<Child> Child::spawn(const Command& cmd, const std::string& path,
                           const std::vector<std::string>& env) {
  Child c(cmd);
  Fd inR, outW, errW;
  bool feedStdin = cmd.stdinFd < 0 && !cmd.stdinData.empty();
  if (feedStdin) {
    if (auto s = makePipe(inR, c.inW_); !s) return fail(s.error());
  }
  const bool toFd = cmd.outputFd >= 0;
  if (!toFd) {
    if (cmd.stdoutFd < 0) {
      if (auto s = makePipe(c.outR_, outW); !s) return fail(s.error());
    }
    if (!cmd.mergeStderr && cmd.stderrFd < 0) {
      if (auto s = makePipe(c.errR_, errW); !s) return fail(s.error());
    }
  }
  c.wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c.wake_.valid()) return fail("eventfd: " + errnoText(errno));

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  {
    SpawnSetup sp;
    if (cmd.stdinFd >= 0) {
      posix_spawn_file_actions_adddup2(&sp.fa, cmd.stdinFd, 0);
    } else if (feedStdin) {
      posix_spawn_file_actions_adddup2(&sp.fa, inR.get(), 0);
    } else {
      posix_spawn_file_actions_addopen(&sp.fa, 0, "/dev/null", O_RDONLY, 0);
    }
    int outFd = toFd ? cmd.outputFd : cmd.stdoutFd >= 0 ? cmd.stdoutFd : outW.get();
    int errFd = toFd                ? cmd.outputFd
                : cmd.stderrFd >= 0 ? cmd.stderrFd
                : errW.valid()      ? errW.get()
                                    : outFd;
    posix_spawn_file_actions_adddup2(&sp.fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&sp.fa, errFd, 2);
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&sp.fa, cmd.dir.c_str());
    // Nothing but the three standard streams (and the extra descriptor) reaches the child,
    // whatever other threads opened without close-on-exec.
    if (cmd.extraFd >= 0) posix_spawn_file_actions_adddup2(&sp.fa, cmd.extraFd, 3);
    posix_spawn_file_actions_addclosefrom_np(&sp.fa, cmd.extraFd >= 0 ? 4 : 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (c.ownGroup_) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&sp.attr, flags);
    posix_spawnattr_setpgroup(&sp.attr, 0);
    posix_spawnattr_setsigmask(&sp.attr, &none);
    posix_spawnattr_setsigdefault(&sp.attr, &all);
    int rc = ::posix_spawn(&c.pid_, path.c_str(), &sp.fa, &sp.attr, argv.data(), envp.data());
    if (rc != 0) return fail("fork/exec " + path + ": " + errnoText(rc));
  }
  // The child's ends close here (inR, outW, errW), so our reads see its end of file.
  if (feedStdin) setNonBlocking(c.inW_.get());
  if (c.outR_.valid()) setNonBlocking(c.outR_.get());
  if (c.errR_.valid()) setNonBlocking(c.errR_.get());
  if (cmd.onStart) cmd.onStart(c.pid_);
  c.pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, c.pid_, 0)));
  return c;
}

void Child::killGroup() {
  if (!killed_) ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
  killed_ = true;
}

void Child::wait(int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid_, &ws_, flags);
    if (r == pid_) {
      exited_ = true;
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

void Child::drain(Fd& fd, bool isStdout, ProcessResult& res) {
  std::string& buf = isStdout ? res.out : res.err;
  for (;;) {
    size_t old = buf.size();
    buf.resize(old + kChunk);
    ssize_t n = ::read(fd.get(), buf.data() + old, kChunk);
    buf.resize(old + (n > 0 ? n : 0));
    if (n > 0) {
      if (isStdout && cmd_->stdoutSink) {
        if (!sinkErr_) {
          if (auto s = cmd_->stdoutSink(std::string_view(buf).substr(old)); !s) {
            sinkErr_ = s.error();
            killGroup();
          }
        }
        buf.resize(old);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();
    return;
  }
}

void Child::feed(std::optional<SigpipeBlock>& sigpipe) {
  const std::string& data = cmd_->stdinData;
  while (inOff_ < data.size()) {
    size_t want = std::min(data.size() - inOff_, kChunk);
    ssize_t w = ::write(inW_.get(), data.data() + inOff_, want);
    if (w > 0) {
      inOff_ += w;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) break;
    // The child closed its end without reading it all: not our failure.
    if (w < 0 && errno == EPIPE) sigpipe->raised();
    inOff_ = data.size();
  }
  if (inOff_ >= data.size()) inW_.reset();
}

void Child::pump(const Context& ctx, ProcessResult& res) {
  std::optional<SigpipeBlock> sigpipe;
  if (inW_.valid()) sigpipe.emplace();
  DoneHandle onDone = ctx.onDone([fd = wake_.get()] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  while (outR_.valid() || errR_.valid() || !exited_) {
    // Once the group is dead, whatever still holds our pipes has left it: stop waiting.
    if (killed_ && exited_) break;
    pollfd fds[5];
    int n = 0, iOut = -1, iErr = -1, iIn = -1, iWake = -1, iPid = -1;
    if (outR_.valid()) fds[iOut = n++] = {outR_.get(), POLLIN, 0};
    if (errR_.valid()) fds[iErr = n++] = {errR_.get(), POLLIN, 0};
    if (inW_.valid()) fds[iIn = n++] = {inW_.get(), POLLOUT, 0};
    if (!killed_) fds[iWake = n++] = {wake_.get(), POLLIN, 0};
    if (!exited_ && pidfd_.valid()) fds[iPid = n++] = {pidfd_.get(), POLLIN, 0};
    int timeout = (exited_ || pidfd_.valid()) ? -1 : 20;
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      res.status = fail("poll: " + errnoText(errno));
      killGroup();
      break;
    }
    if (iWake >= 0 && fds[iWake].revents) killGroup();
    if (iOut >= 0 && fds[iOut].revents) drain(outR_, true, res);
    if (iErr >= 0 && fds[iErr].revents) drain(errR_, false, res);
    if (iIn >= 0 && fds[iIn].revents) feed(sigpipe);
    if (!exited_ && (iPid >= 0 ? fds[iPid].revents != 0 : true)) {
      // The leader is a zombie until reaped, so its group id cannot have been reused yet.
      if (cmd_->killGroupOnExit && ownGroup_ && iPid >= 0) killGroup();
      wait(WNOHANG);
    }
  }
  if (outR_.valid()) drain(outR_, true, res);
  if (errR_.valid()) drain(errR_, false, res);
  inW_.reset();
}

void Child::reap(ProcessResult& res) {
  if (!exited_) wait(0);
  if (cmd_->killGroupOnExit && ownGroup_ && !killed_) ::kill(-pid_, SIGKILL);
  if (!res.status) return;
  if (!exited_) {
    res.status = fail("wait: " + errnoText(ECHILD));
    return;
  }
  res.status = waitStatusError(ws_, res.exitCode);
  if (sinkErr_) res.status = fail(*sinkErr_);
}

}  // namespace

ProcessResult runProcess(const Context& ctx, const Command& cmd) {
  if (cmd.argv.empty()) return failed("exec: no command");
  if (auto done = ctx.err(); !done) {
    ProcessResult r;
    r.status = done;
    return r;
  }
  std::vector<std::string> env = childEnv(cmd.env, cmd.unsetEnv, cmd.inheritEnv);
  auto path = lookPath(cmd.argv[0], env);
  if (!path) {
    ProcessResult r;
    r.status = fail(path.error());
    return r;
  }
  if (!cmd.dir.empty()) {
    // Checked here because the child could only report a bare errno, indistinguishable from
    // a failed exec.
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0)
      return failed("chdir " + cmd.dir + ": " + errnoText(errno));
    if (!S_ISDIR(st.st_mode)) return failed("chdir " + cmd.dir + ": " + errnoText(ENOTDIR));
  }
  auto child = Child::spawn(cmd, *path, env);
  if (!child) return failed(child.error().message());
  ProcessResult res;
  child->pump(ctx, res);
  child->reap(res);
  return res;
}

std::optional<int> exitCodeOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != &kExitError || e->code().empty()) continue;
    int v = 0;
    auto [p, ec] = std::from_chars(e->code().data(), e->code().data() + e->code().size(), v);
    if (ec == std::errc()) return v;
  }
  return std::nullopt;
}

}  // namespace kelvane
