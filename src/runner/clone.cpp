#include "runner/clone.h"

#include <sys/stat.h>

#include "base/duration.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "runner/workspace.h"

namespace kelvane::runner {

const Error errGitAuth("git auth failed (check RUNNER_TOKEN / token expiry)");
const Error errMissingCommit("commit not in the farmer's git");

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
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!dir.empty()) out += "cd " + dir + "\n";
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    out += line + "\n";
    std::vector<std::string> env = req.env;
    if (network) env.insert(env.end(), req.credentialEnv.begin(), req.credentialEnv.end());
    ProcessResult r = runProcess(ctx, {.argv = argv, .dir = dir, .env = env, .mergeStderr = true});
    out += r.out;
    if (last != nullptr) *last = r.out;
    if (!r.ok()) return fail(r.status.error());
    return ok();
  }

  bool hasCommit() {
    ProcessResult r = runProcess(
        ctx, {.argv = {"git", "cat-file", "-e", req.sha}, .dir = req.repoDir, .env = req.env});
    return r.ok();
  }
};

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
  if (::stat((req.repoDir + "/.git").c_str(), &st) != 0) {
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
  if (auto s = git.run(req.repoDir, {"clean", "-xdf"}); !s) return fail(s.error());
  timing += " clean=" + since(start);
  start = Clock::now();
  if (auto s = git.run(req.repoDir, {"reset", "--hard", req.sha}); !s) return fail(s.error());
  timing += " reset=" + since(start);
  return timing;
}

}  // namespace kelvane::runner
