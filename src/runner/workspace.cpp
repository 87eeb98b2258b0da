#include "runner/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/subprocess.h"
#include "base/system_error.h"
#include "base/text.h"
#include "base/url.h"

namespace kelvane::runner {

namespace fs = std::filesystem;

std::string Paths::repoDir(std::string_view slug) const {
  return workspace + "/src/" + std::string(slug);
}

std::string Paths::toolDir(std::string_view slug) const {
  return toolsDir + "/" + std::string(slug);
}

Paths makePaths(const Options& opts, std::string_view boxID) {
  Paths p;
  std::string slot = opts.slot.empty() ? std::string(boxID) : opts.slot;
  p.slotDir = opts.home + "/runner/" + slot;
  p.outDir = p.slotDir + "/out";
  p.workspace = p.slotDir + "/ws";
  p.toolsDir = opts.home + "/tools";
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

std::vector<std::string> gitEnv() {
  return {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0"};
}

namespace {

// The scheme of the farmer's git address, as git's protocol.<name>.allow names it: a plain path
// is "file".
std::string gitScheme(const std::string& gitURL) {
  auto u = parseAbsoluteURL(gitURL);
  return u ? u->scheme : "file";
}

}  // namespace

std::vector<std::string> gitConfigArgs(const Options& opts) {
  std::vector<std::string> args = {
      "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "protocol.allow=never",
      "-c", "protocol." + gitScheme(opts.gitURL) + ".allow=always",
      // An empty helper empties the list of helpers read so far; this comes last.
      "-c", "credential.helper="};
  if (opts.token.empty()) return args;
  std::string scope = opts.gitURL;
  if (auto u = parseAbsoluteURL(opts.gitURL)) scope = u->scheme + "://" + u->host;
  // git appends the action; only "get" answers, with the next answer from descriptor 3, which
  // holds one per request git may make (read a byte at a time by the shell's read, so that one
  // request takes one answer). The token is in no file, environment or argument list.
  args.insert(args.end(),
              {"-c", "credential." + scope +
                         ".helper=!f() { test \"$1\" = get || return 0; IFS= read -r u <&3 && "
                         "IFS= read -r p <&3 && printf '%s\\n%s\\n' \"$u\" \"$p\"; }; f"});
  return args;
}

std::string credentialAnswer(const Options& opts) {
  if (opts.token.empty()) return "";
  return "username=" + opts.user + "\npassword=" + opts.token + "\n";
}

Result<int> credentialPipe(const std::string& answer) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe: " + errnoText(errno));
  // Away from the standard descriptors and from 3, where the child gets it.
  int r = ::fcntl(p[0], F_DUPFD_CLOEXEC, 10);
  ::close(p[0]);
  if (r < 0) {
    ::close(p[1]);
    return fail("pipe: " + errnoText(errno));
  }
  // The reader blocks; a shell's read would otherwise see no answer yet as none at all.
  ::fcntl(r, F_SETFL, ::fcntl(r, F_GETFL) & ~O_NONBLOCK);
  for (int i = 0; i < 16; ++i) {
    // Up to PIPE_BUF bytes go whole or not at all.
    if (::write(p[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
  }
  ::close(p[1]);
  return r;
}

Status resetCloneConfig(const std::string& repoDir, const std::string& cloneURL) {
  std::string url;
  for (char c : cloneURL) {
    if (c == '\\' || c == '"') url += '\\';
    url += c;
  }
  const std::string text =
      "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
      "\tlogallrefupdates = true\n[remote \"origin\"]\n\turl = \"" +
      url + "\"\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
  const std::string path = repoDir + "/.git/config";
  const std::string fresh = path + ".kelvane";
  // Never through a link a check may have left in its place.
  ::unlink(fresh.c_str());
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("writing " + path + ": " + errnoText(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(fresh.c_str());
      return fail("writing " + path + ": " + errnoText(e));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(fresh.c_str());
    return fail("writing " + path + ": " + errnoText(e));
  }
  return ok();
}

}  // namespace kelvane::runner
