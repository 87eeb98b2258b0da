// Test support for git hosting: a temporary git root, a local stand-in for GitHub reached
// through git's url.<base>.insteadOf (never the network), git runs that must succeed, and
// handlers called without a server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "base/text.h"
#include "farmer/config.h"
#include "farmer/repos/repo_config.h"
#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer::repos::testing {

namespace fs = std::filesystem;

// A directory of its own for one test, removed afterwards.
inline fs::path makeTempDir(std::string_view what) {
  std::string tmpl =
      (fs::temp_directory_path() / (std::string("kelvane-") + std::string(what) + "-XXXXXX"))
          .string();
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  ::chmod(tmpl.c_str(), 0755);
  return tmpl;
}

// Runs a command that must succeed; its output trimmed.
inline std::string run(const fs::path& dir, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {}) {
  ProcessResult r =
      runProcess(Context::background(), {.argv = argv, .dir = dir.string(), .env = env});
  EXPECT_TRUE(r.ok()) << fmt::format("{}", argv.size() > 1 ? argv[1] : argv[0]) << ": "
                      << (r.ok() ? "" : r.status.error().message()) << "\n"
                      << r.err;
  return std::string(trimSpace(r.out));
}

inline void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A git root and a GitHub stand-in in a temporary directory, with git's configuration of the
// operator kept out and https://github.com/ mapped onto the stand-in.
class GitSandbox {
 public:
  GitSandbox() {
    tmp_ = makeTempDir("repos");
    root_ = tmp_ / "git";
    github_ = tmp_ / "github";
    fs::create_directories(github_);
    writeFile(tmp_ / "gitconfig",
              fmt::format("[user]\n\tname = Tess Ter\n\temail = tess@example.com\n"
                          "[init]\n\tdefaultBranch = main\n"
                          "[url \"{}/\"]\n\tinsteadOf = {}/\n",
                          github_.string(), kMirrorBase));
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", (tmp_ / "gitconfig").c_str(), 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
  }
  ~GitSandbox() {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // A repository on the GitHub stand-in with one commit on each branch (none: no commits).
  fs::path githubRepo(const std::string& owner, const std::string& name,
                      const std::vector<std::string>& branches) {
    fs::path bare = github_ / owner / (name + ".git");
    fs::create_directories(bare.parent_path());
    run(tmp_, {"git", "init", "-q", "--bare", "-b", "main", bare.string()});
    if (branches.empty()) return bare;
    fs::path work = tmp_ / ("work-" + owner + "-" + name);
    run(tmp_, {"git", "init", "-q", work.string()});
    writeFile(work / "README", "hello from " + name + "\n");
    run(work, {"git", "add", "README"});
    run(work, {"git", "commit", "-q", "-m", "first"});
    for (const auto& b : branches) {
      run(work, {"git", "push", "-q", bare.string(), "HEAD:refs/heads/" + b});
    }
    return bare;
  }

  // git in a directory; its output trimmed.
  std::string git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir.string()});
    return run(tmp_, args);
  }
  // Whether a git run in dir succeeds.
  bool gitOk(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir.string()});
    return runProcess(Context::background(), {.argv = args}).ok();
  }

 protected:
  fs::path tmp_, root_, github_;
};

class GitHostingTest : public ::testing::Test, public GitSandbox {
 protected:
  Context ctx_ = Context::background();
};

// What a handler answered.
struct Recorded {
  int status = 0;
  http::Headers headers;
  std::string body;
};

class RecordingSink : public http::detail::Sink {
 public:
  std::string formatHead(int status, const http::Headers& h) override {
    rec.status = status;
    rec.headers = h;
    return {};
  }
  Status writeAll(std::string_view data) override {
    rec.body += data;
    return {};
  }
  Recorded rec;
};

// Calls handler with a request of no body, as the server would.
template <class H>
Recorded call(H&& handler, std::string method, std::string target,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request req;
  http::Request::Parts parts;
  parts.method = std::move(method);
  parts.target = std::move(target);
  for (auto& [k, v] : headers) parts.headers.add(k, v);
  parts.remoteAddr = "127.0.0.1:1";
  auto s = req.init(std::move(parts), Context::background(), nullptr, 1 << 20);
  EXPECT_TRUE(s) << s.error().message();
  RecordingSink sink;
  http::Response resp;
  resp.init(&sink, req.method(), true, true, nullptr);
  handler(req, resp);
  resp.finish();
  return sink.rec;
}

}  // namespace kelvane::farmer::repos::testing
