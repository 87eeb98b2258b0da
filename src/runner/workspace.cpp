#include "runner/workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/subprocess.h"
#include "base/text.h"
#include "httpclient/client.h"

namespace kelvane::runner {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int e) {
  std::string s = std::error_code(e, std::generic_category()).message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::string Paths::repoDir(std::string_view slug) const {
  return workspace + "/src/" + std::string(slug);
}

Paths makePaths(const Options& opts, std::string_view boxID) {
  Paths p;
  std::string slot = opts.slot.empty() ? std::string(boxID) : opts.slot;
  p.slotDir = opts.home + "/runner/" + slot;
  p.outDir = p.slotDir + "/out";
  p.workspace = p.slotDir + "/ws";
  p.toolDir = opts.home + "/bin";
  p.gitConfig = "/tmp/gitconfig-" + std::string(boxID);
  return p;
}

Status mkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail("mkdir " + dir + ": not a directory");
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(dir.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fail("mkdir " + dir + ": " + errnoText(errno));
  }
  return ok();
}

Status prepareFileSystem(const Paths& paths) {
  std::error_code ec;
  fs::remove_all(paths.outDir, ec);
  if (ec) return fail("removing " + paths.outDir + ": " + ec.message());
  if (auto s = mkdirAll(paths.outDir, 0700); !s) return s;
  if (auto s = mkdirAll(paths.workspace, 0700); !s) return s;

  fs::path src = fs::path(paths.workspace) / "src";
  if (!fs::is_directory(src, ec)) return ok();
  for (const auto& clone : fs::directory_iterator(src, ec)) {
    fs::path git = clone.path() / ".git";
    std::error_code dirErr;
    if (!fs::is_directory(git, dirErr)) continue;
    for (const auto& entry : fs::directory_iterator(git, dirErr)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".lock")) continue;
      std::error_code rmErr;
      fs::remove(entry.path(), rmErr);
      if (rmErr) {
        std::fprintf(stderr, "cannot remove stale lock %s %s\n", entry.path().c_str(),
                     rmErr.message().c_str());
      }
    }
  }
  return ok();
}

std::vector<std::string> gitEnv(const Paths& paths) {
  return {"GIT_CONFIG_GLOBAL=" + paths.gitConfig, "GIT_TERMINAL_PROMPT=0"};
}

std::vector<std::string> credentialEnv(const Options& opts) {
  if (opts.token.empty()) return {};
  return {"RUNNER_TOKEN=" + opts.token};
}

Status configureGitCredentials(const Context& ctx, const Paths& paths, const Options& opts) {
  if (opts.token.empty()) return ok();
  auto u = httpclient::parseURL(opts.gitURL);
  if (!u) return fail("FARMER_GIT_URL", u.error());
  std::string scope = "credential." + u->scheme + "://" + u->host;
  if (!u->port.empty()) scope += ":" + u->port;
  // git appends the action ("get", "store", "erase"); only "get" answers. The variable is
  // expanded by the helper's shell when git asks, so no file holds the token.
  const std::string helper = "!f() { test \"$1\" = get && echo \"password=$RUNNER_TOKEN\"; }; f";
  const std::pair<std::string, std::string> settings[] = {{scope + ".helper", helper},
                                                          {scope + ".username", opts.user}};
  for (const auto& [key, value] : settings) {
    ProcessResult r =
        runProcess(ctx, {.argv = {"git", "config", "--global", "--replace-all", key, value},
                         .env = {"GIT_CONFIG_GLOBAL=" + paths.gitConfig}});
    if (!r.ok()) {
      std::string why(trimSpace(r.err));
      std::string detail = why.empty() ? "" : " (" + why + ")";
      return fail("git config --global " + key + detail, r.status.error());
    }
  }
  return ok();
}

}  // namespace kelvane::runner
