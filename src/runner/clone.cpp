/*
 * Brings a clone to one commit by running git as child processes. setupJob chooses the steps: .git
 * on disk decides between cloning and reusing, a local lookup of the commit decides whether to
 * fetch, and clean and reset then follow in both cases. The commands it announces go through one
 * wrapper that appends the command line and its output to the caller's text, so that text tells
 * the story up to a failing step.
 */
#include "runner/clone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/duration.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "runner/workspace.h"

namespace kelvane::runner {

const Error errGitAuth("git auth failed (check RUNNER_TOKEN / token expiry)");
const Error errMissingCommit("commit not in the farmer's git");

// The output is lowered before the search, so the signs must be written in lower case; one with a
// capital letter would never match.
bool isAuthFailure(std::string_view output) {
  static constexpr std::string_view kSigns[] = {
      "could not read username",   "could not read password",      "authentication failed",
      "terminal prompts disabled", "invalid username or password", "returned error: 401",
      "returned error: 403",
  };
  std::string lower = asciiLower(output);
  for (std::string_view s : kSigns) {
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

namespace {

struct Git {
  const Context& ctx;
  const SetupRequest& req;
  std::string& out;

  // Runs git with args in dir (none: the current directory); its output is kept for the
  // caller in last. Only a command that talks to the farmer gets the credentials.
  Status run(const std::string& dir, std::vector<std::string> args, std::string* last = nullptr,
             bool network = false) {
    // Announced without the fixed settings, which say nothing about this job.
    if (!dir.empty()) out += "cd " + dir + "\n";
    std::string line = "git";
    for (const auto& a : args) line += " " + a;
    out += line + "\n";
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), req.gitArgs.begin(), req.gitArgs.end());
    argv.insert(argv.end(), args.begin(), args.end());
    Command cmd{.argv = argv, .dir = dir, .env = req.env, .mergeStderr = true};
    int answers = -1;
    if (network && !req.credentials.empty()) {
      auto fd = credentialPipe(req.credentials);
      if (!fd) return fail(fd.error());
      answers = *fd;
      cmd.extraFd = answers;
    }
    ProcessResult r = runProcess(ctx, cmd);
    // The descriptor stays open here until git has ended and is then closed whether git succeeded
    // or not; -1 means no pipe was made.
    if (answers >= 0) ::close(answers);
    out += r.out;
    // Set before the status is looked at, since setupJob needs the output of a failed command to
    // recognise an authentication failure.
    if (last != nullptr) *last = r.out;
    if (!r.ok()) return fail(r.status.error());
    return ok();
  }

  // cat-file -e answers through its exit status. It bypasses run, so neither the probe nor its
  // expected failure shows up in the job's text.
  bool hasCommit() {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), req.gitArgs.begin(), req.gitArgs.end());
    argv.insert(argv.end(), {"cat-file", "-e", req.sha});
    ProcessResult r = runProcess(ctx, {.argv = argv, .dir = req.repoDir, .env = req.env});
    return r.ok();
  }
};

// Joins both messages and keeps errGitAuth inside, which lets prepare recognise the kind of
// failure with is().
Error authError(const Error& gitErr) {
  return Error(errGitAuth.message() + ": " + gitErr.message(), errGitAuth);
}

std::string since(Clock::time_point start) {
  return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

}  // namespace

Result<std::string> setupJob(const Context& ctx, const SetupRequest& req, std::string& out) {
  Git git{ctx, req, out};
  std::string timing;
  struct stat st;
  const std::string dotGit = req.repoDir + "/.git";
  // lstat looks at the entry itself, so a symbolic link to a directory counts as a link here.
  if (::lstat(dotGit.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // A link or a file where the clone's .git was is nothing the runner made: clone afresh.
    std::error_code ec;
    std::filesystem::remove_all(req.repoDir, ec);
    if (ec) return fail("removing " + req.repoDir + ": " + ec.message());
  }
  if (::lstat(dotGit.c_str(), &st) == 0) {
    if (auto s = resetCloneConfig(req.repoDir, req.cloneURL); !s) return fail(s.error());
  } else {
    auto start = Clock::now();
    size_t slash = req.repoDir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto s = mkdirAll(req.repoDir.substr(0, slash), 0700); !s) return fail(s.error());
    }
    std::string said;
    if (auto s = git.run("", {"clone", req.cloneURL, req.repoDir}, &said, true); !s) {
      if (isAuthFailure(said)) return fail(authError(s.error()));
      return fail(s.error());
    }
    timing += " clone=" + since(start);
  }
  if (!git.hasCommit()) {
    auto start = Clock::now();
    std::string said;
    Status fetched = git.run(req.repoDir, {"fetch"}, &said, true);
    if (!fetched) {
      // A true result means the context ended during the pause, so its error is returned instead
      // of git's.
      if (ctx.waitFor(req.fetchRetry)) return fail(ctx.err().error());
      fetched = git.run(req.repoDir, {"fetch"}, &said, true);
    }
    if (!fetched) {
      if (isAuthFailure(said)) return fail(authError(fetched.error()));
      return fail(fetched.error());
    }
    timing += " fetch=" + since(start);
    if (!git.hasCommit()) {
      return fail(Error(errMissingCommit.message() + ": " + req.sha, errMissingCommit));
    }
  }
  auto start = Clock::now();
  // With -x ignored files go too, and with -d untracked directories, so build leftovers of an
  // earlier job do not reach this one; the reset then puts the tracked files at the wanted commit.
  if (auto s = git.run(req.repoDir, {"clean", "-xdf"}); !s) return fail(s.error());
  timing += " clean=" + since(start);
  start = Clock::now();
  if (auto s = git.run(req.repoDir, {"reset", "--hard", req.sha}); !s) return fail(s.error());
  timing += " reset=" + since(start);
  return timing;
}

}  // namespace kelvane::runner
