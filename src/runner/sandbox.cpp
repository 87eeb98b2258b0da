#include "runner/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/subprocess.h"
#include "base/text.h"
#include "runner/workspace.h"

namespace kelvane::runner {

std::vector<std::string> sandboxArgv(const SandboxLayout& layout,
                                     const std::vector<std::string>& command) {
  std::vector<std::string> argv = {
      layout.bwrap,
      // The namespace ends with its first process, taking every process of the check along
      // (a setsid or a double fork included), and that process ends with the runner.
      "--die-with-parent", "--unshare-pid", "--unshare-ipc",
      // No controlling terminal to push input into.
      "--new-session",
      // Run as root (in tests, say), the check still gets no capabilities.
      "--cap-drop", "ALL",
      // Later mounts go on top of earlier ones: the read-only root first.
      "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
      // The runner's home holds the other slots, the other repos' clones and tool directories.
      "--tmpfs", layout.home, "--bind", layout.toolDir, layout.home + "/bin", "--bind",
      layout.repoDir, layout.repoDir, "--ro-bind", layout.repoDir + "/.git",
      layout.repoDir + "/.git", "--chdir", layout.jobDir, "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

Result<std::string> findBwrap(const std::string& path, const std::string& home) {
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    std::string d = path.substr(at, end - at);
    at = end + 1;
    if (!d.starts_with('/')) continue;
    if (d == home || d.starts_with(home + "/")) continue;
    std::string candidate = d + "/bwrap";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return fail("bwrap (bubblewrap) is not on PATH");
}

namespace {

const char kFix[] =
    "checks run in a bubblewrap sandbox: install bubblewrap (apt-get install bubblewrap), allow "
    "unprivileged user namespaces, and do not run the runner under systemd's ProtectProc, "
    "ProtectKernelTunables or ProtectKernelLogs; or set RUNNER_SANDBOX=off to run checks "
    "without it (they can then read the runner's token)";

}  // namespace

Status probeSandbox(const Context& ctx, const std::string& bwrap, const std::string& home,
                    const std::string& scratchDir) {
  namespace fs = std::filesystem;
  const std::string repo = scratchDir + "/repo", tools = scratchDir + "/tools";
  std::error_code ec;
  fs::remove_all(scratchDir, ec);
  if (auto s = mkdirAll(repo + "/.git", 0700); !s) return fail("sandbox probe", s.error());
  if (auto s = mkdirAll(tools, 0700); !s) return fail("sandbox probe", s.error());
  SandboxLayout layout{
      .bwrap = bwrap, .home = home, .repoDir = repo, .toolDir = tools, .jobDir = repo};
  ProcessResult r = runProcess(
      ctx, {.argv = sandboxArgv(layout, {"/bin/sh", "-c",
                                         "touch ok && touch \"$HOME/bin/ok\" && "
                                         "! touch .git/ok 2>/dev/null && test -r /proc/self/stat"}),
            .env = {"HOME=" + home},
            .mergeStderr = true});
  const bool worked = r.ok() && fs::exists(repo + "/ok") && fs::exists(tools + "/ok") &&
                      !fs::exists(repo + "/.git/ok");
  fs::remove_all(scratchDir, ec);
  if (worked) return ok();
  std::string said(trimSpace(r.out));
  std::string why =
      said.empty() ? (r.ok() ? "the mounts are wrong" : r.status.error().message()) : said;
  return fail("the check sandbox does not work (" + why + "); " + kFix);
}

}  // namespace kelvane::runner
