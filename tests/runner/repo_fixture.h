// Test support: a scratch directory with bare repositories that tests commit files into, as the
// farmer's git hosting would hold them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/subprocess.h"
#include "base/text.h"

namespace kelvane::runner::testing {

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/kelvane-runner-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

inline std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs git; the test fails on an error. Returns standard output, trimmed.
inline std::string git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git",
                                   "-c",
                                   "user.name=t",
                                   "-c",
                                   "user.email=t@example.com",
                                   "-c",
                                   "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = runProcess(Context::background(),
                               {.argv = argv, .dir = dir, .env = {"GIT_CONFIG_GLOBAL=/dev/null"}});
  EXPECT_TRUE(r.ok()) << "git " << args[0] << ": " << r.err;
  return std::string(trimSpace(r.out));
}

// A bare repository <root>/<slug>.git and a work tree that pushes to it.
class BareRepo {
 public:
  BareRepo(const std::string& root, const std::string& slug)
      : bare_(root + "/" + slug + ".git"), work_(root + "/" + slug + "-work") {
    std::filesystem::create_directories(bare_);
    git(bare_, {"init", "-q", "--bare"});
    std::filesystem::create_directories(work_);
    git(work_, {"init", "-q"});
    git(work_, {"remote", "add", "origin", bare_});
  }

  // Commits the files (path → content) on top of the branch and pushes it; returns the commit.
  std::string commit(const std::map<std::string, std::string>& files, std::string branch = "main") {
    for (const auto& [path, content] : files) {
      auto p = std::filesystem::path(work_) / path;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << content;
    }
    git(work_, {"add", "-A"});
    git(work_, {"commit", "-q", "--allow-empty", "-m", "change"});
    git(work_, {"push", "-q", "-f", "origin", "HEAD:refs/heads/" + branch});
    return git(work_, {"rev-parse", "HEAD"});
  }

  const std::string& bare() const { return bare_; }
  // The work tree commit() commits from (for what commit() cannot write, links say).
  const std::string& work() const { return work_; }

 private:
  std::string bare_, work_;
};

}  // namespace kelvane::runner::testing
