/*
 * Collects text from standard input, an editor or a prompt, and keeps the terminal and temporary
 * files in order while doing so. editedBody() picks between piped input and the editor by asking
 * whether standard input is a terminal. Two scope guards change signal handling for a while:
 * EchoOff around a hidden prompt, IgnoreInterrupts around the editor. EchoOff shares its saved
 * settings with a signal handler through file-level variables, so only one may be alive at a time.
 */
#include "client/user_input.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "base/subprocess.h"
#include "base/system_error.h"
#include "base/text.h"

namespace kelvane::client {

namespace {

// Partial writes are continued and interrupted ones retried; any other failure silently drops the
// rest, so a prompt that cannot be shown does not stop the read.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The terminal settings to put back if a signal ends the process while echo is off.
struct termios savedTerm;
volatile sig_atomic_t termSaved = 0;
const int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Restoring the default action and raising the signal again makes the process end by that signal,
// so its parent sees the true cause. Only async-signal-safe calls may be used here.
extern "C" void restoreAndDie(int sig) {
  if (termSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerm);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off on the terminal for as long as it lives.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &savedTerm) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = restoreAndDie;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kRestoreSignals); i++) {
      ::sigaction(kRestoreSignals[i], &sa, &old_[i]);
    }
    // Set after savedTerm is filled and before echo goes off: a signal before this point finds the
    // terminal unchanged, and one after it finds settings fit to restore.
    termSaved = 1;
    struct termios quiet = savedTerm;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline, so the cursor leaves the prompt's line when Enter is
    // pressed.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    on_ = true;
  }
  ~EchoOff() {
    if (!on_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerm);
    // Cleared only once the settings are back, and the old handlers return last, so a signal
    // during the restore still leaves echo on.
    termSaved = 0;
    for (size_t i = 0; i < std::size(kRestoreSignals); i++) {
      ::sigaction(kRestoreSignals[i], &old_[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool on_ = false;
  struct sigaction old_[std::size(kRestoreSignals)];
};

// Ignores the terminal's interrupt and quit keys while a child that owns the terminal runs.
class IgnoreInterrupts {
 public:
  // An interrupt key signals the whole foreground group, which includes this process; dying there
  // would leave the temporary file behind and lose the edit.
  IgnoreInterrupts() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGQUIT, &sa, &oldQuit_);
  }
  ~IgnoreInterrupts() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGQUIT, &oldQuit_, nullptr);
  }
  IgnoreInterrupts(const IgnoreInterrupts&) = delete;
  IgnoreInterrupts& operator=(const IgnoreInterrupts&) = delete;

 private:
  struct sigaction oldInt_, oldQuit_;
};

}  // namespace

Result<bool> stdinIsTerminal() {
  struct stat st;
  // isatty() answers 0 for a closed descriptor as well as for a pipe, so fstat() runs first to
  // report the former as an error.
  if (::fstat(STDIN_FILENO, &st) != 0) return fail("stat stdin: " + errnoText(errno));
  return ::isatty(STDIN_FILENO) == 1;
}

Result<std::string> readAllStdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read /dev/stdin: " + errnoText(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> editedBody(std::string_view initial) {
  auto tty = stdinIsTerminal();
  if (!tty) return fail(tty.error());
  if (*tty) return editInEditor(initial);
  auto in = readAllStdin();
  if (!in) return fail("reading body from stdin", in.error());
  // Trimming serves only this test; the body is returned with its whitespace intact.
  if (trimSpace(*in).empty()) return fail("empty body on stdin");
  return in;
}

Result<std::string> editInEditor(std::string_view initial) {
  const char* tmp = ::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvane-XXXXXX.md";
  // The 3 is the length of ".md", which mkstemps() must leave alone; it replaces the X's inside
  // path, so path names the real file afterwards.
  int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};
  std::string_view rest = initial;
  bool wrote = true;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      wrote = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Saved before close(), which may change errno.
  int saved = errno;
  ::close(fd);
  if (!wrote) return fail("write " + path + ": " + errnoText(saved));

  const char* env = ::getenv("EDITOR");
  std::string editor = env != nullptr && *env != '\0' ? env : "vi";
  ProcessResult r;
  {
    IgnoreInterrupts quiet;
    // The shell splits the editor setting into words, so "code --wait" works, while the path
    // arrives as $1 and stays one argument even with spaces in it.
    r = runProcess(Context::background(), {.argv = {"sh", "-c", editor + " \"$1\"", "sh", path},
                                           .stdinFd = STDIN_FILENO,
                                           .stdoutFd = STDOUT_FILENO,
                                           .stderrFd = STDERR_FILENO,
                                           .sameGroup = true});
  }
  if (!r.ok()) return fail("running " + editor, r.status.error());
  // Reopened by name because an editor may replace the file instead of writing into it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + errnoText(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<std::string> promptLine(std::string_view prompt, int outFd, bool hidden,
                               std::string_view what) {
  std::optional<EchoOff> quiet;
  // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
  if (hidden && ::isatty(STDIN_FILENO) == 1) quiet.emplace();
  writeAll(outFd, prompt);
  std::string line;
  // Reading one byte at a time leaves whatever follows the newline for the next reader. Input that
  // ends or fails after some characters returns those; a bare Enter returns an empty line, not an
  // error.
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (line.empty()) return fail(std::string(what) + ": " + errnoText(errno));
      break;
    }
    if (n == 0) {
      if (line.empty()) return fail(std::string(what) + ": EOF");
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace kelvane::client
