// A small hosted repository built with real git:
//
//   main:     c1 "initial" - c2 "second commit, with spaces" - c3 "main moves on"
//   feature:  c2 - f1 "add dir" - f2 (empty subject)
//   one:      c3 - o1 "Subject line" (body and trailer)
//   orphan:   u1 "unrelated root"
//
// Built once per test suite (the tests only read it); all dates are fixed, so hashes are the
// same on every run.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/subprocess.h"
#include "base/text.h"

namespace kelvane::git::testing {

namespace fs = std::filesystem;

class RepoFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The operator's own git configuration must not leak into the tests.
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    root_ = fs::temp_directory_path() /
            ("kelvane-git-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_suite()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    sh(root_, {"git", "init", "-q", "--bare", "-b", "main", bare().string()});
    // One fast-import run instead of dozens of git processes.
    struct Planned {
      const char* name;
      const char* branch;
      const char* from;  // "" for the first commit of a branch's own history
      const char* when;  // raw git date
      std::string message;
      std::vector<std::pair<std::string, std::string>> files;
    };
    const Planned commits[] = {
        {"c1",
         "main",
         "",
         "1704096000 +0200",
         "initial\n",
         {{"README", "hello\n"}, {"src/a.txt", "a1\n"}}},
        {"c2",
         "main",
         "c1",
         "1704153600 +0000",
         "second commit, with spaces\n",
         {{"src/a.txt", "a2\n"}}},
        {"c3", "main", "c2", "1704240000 +0000", "main moves on\n", {{"src/a.txt", "a3\n"}}},
        {"o1", "one", "c3", "1704326400 +0000", kOneMessage, {{"one.txt", "1\n"}}},
        {"f1",
         "feature",
         "c2",
         "1704412800 +0000",
         "add dir\n",
         {{"dir/b.txt", "b\n"}, {"dir/c.txt", "c\n"}}},
        {"f2", "feature", "f1", "1704499200 +0000", "", {{"README", "hello again\n"}}},
        {"u1", "orphan", "", "1704585600 +0000", "unrelated root\n", {{"u.txt", "u\n"}}},
    };
    std::string stream;
    std::map<std::string, size_t> markOf;
    auto data = [&](const std::string& d) {
      stream += "data " + std::to_string(d.size()) + "\n" + d + "\n";
    };
    for (size_t i = 0; i < std::size(commits); i++) {
      const Planned& c = commits[i];
      stream +=
          std::string("commit refs/heads/") + c.branch + "\nmark :" + std::to_string(i + 1) + "\n";
      stream += std::string("author Ann Author <ann@example.com> ") + c.when + "\n";
      stream += std::string("committer Cy Com <cy@example.com> ") + c.when + "\n";
      data(c.message);
      if (*c.from) stream += "from :" + std::to_string(markOf.at(c.from)) + "\n";
      markOf[c.name] = i + 1;
      for (const auto& [path, text] : c.files) {
        stream += "M 100644 inline " + path + "\n";
        data(text);
      }
    }
    fs::path marks = root_ / "marks";
    ProcessResult r =
        runProcess(Context::background(), {.argv = {"git", "-C", bare().string(), "fast-import",
                                                    "--quiet", "--export-marks=" + marks.string()},
                                           .stdinData = stream});
    ASSERT_TRUE(r.ok()) << r.err;
    std::ifstream in(marks);
    std::string mark, sha;
    while (in >> mark >> sha) sha_[commits[std::stoi(mark.substr(1)) - 1].name] = sha;
    ASSERT_EQ(sha_.size(), std::size(commits));
  }

  static void TearDownTestSuite() { fs::remove_all(root_); }

  static constexpr const char* kSlug = "demo";
  static constexpr const char* kOneMessage =
      "Subject line\n\nBody text that explains.\n\nChange-Id: I123\n";

  static fs::path bare() { return root_ / "git" / (std::string(kSlug) + ".git"); }
  static std::string gitRoot() { return (root_ / "git").string(); }
  static const std::string& sha(const std::string& name) { return sha_.at(name); }

  // Runs a command that must succeed; its output trimmed.
  static std::string sh(const fs::path& dir, std::vector<std::string> argv) {
    ProcessResult r = runProcess(Context::background(), {.argv = argv, .dir = dir.string()});
    EXPECT_TRUE(r.ok()) << argv[1] << ": " << r.err;
    return std::string(trimSpace(r.out));
  }

  static inline fs::path root_;
  static inline std::map<std::string, std::string> sha_;
};

}  // namespace kelvane::git::testing
