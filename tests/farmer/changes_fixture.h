// Test support for changes, jobs and pushes: a database with the schema, registered repos with
// real bare repositories under a temporary git root, the registry loaded from the database,
// commits written straight into a bare repository (no hooks run), and the log captured.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "farmer/repos/bare_repo.h"
#include "farmer/repos/registry.h"
#include "git/git.h"
#include "log/log.h"
#include "repos_fixture.h"
#include "schema_fixture.h"

namespace kelvane::farmer::testing {

namespace fs = std::filesystem;

// Log lines written while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    char tmpl[] = "/tmp/farmer-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    prev_ = log::setOutputFd(fd_);
  }
  ~CapturedLog() {
    log::setOutputFd(prev_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int fd_ = -1, prev_ = -1;
  std::string path_;
};

// A file written by a commit; no text deletes it.
using FileEdit = std::pair<std::string, std::optional<std::string>>;

class HostedRepoTest : public SchemaTest, public repos::testing::GitSandbox {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    bare_ = std::make_unique<repos::BareRepos>(repos::BareRepoOptions{.gitRoot = root_.string()});
    git_ = std::make_unique<git::Git>(root_.string(), [this](std::string_view slug) {
      repos::RepoPtr r = registry_.repoBySlug(slug);
      return r ? r->DefaultBranch : std::string();
    });
  }

  // A registered repo with its bare repository; with history, main holds one commit of a
  // README.
  void addRepo(const std::string& slug, bool history = true,
               std::string_view origin = repos::kOriginForm) {
    must("INSERT INTO repo (owner, name, slug, origin) VALUES ('acme', $1, $1, $2)",
         {slug, origin});
    repos::RepoConfig cfg{slug, "acme", slug, "main", std::string(origin), "r2"};
    auto s = bare_->createBareRepo(ctx_, cfg);
    ASSERT_TRUE(s) << s.error().message();
    reload();
    if (history) commit(slug, "main", "begin\n", {{"README", "hello\n"}});
  }
  void reload() {
    auto s = registry_.reloadRepos(ctx_, pool());
    ASSERT_TRUE(s) << s.error().message();
  }

  fs::path repoDir(const std::string& slug) { return root_ / (slug + ".git"); }

  // A commit on branch, on top of from (a commit or ref; by default the branch's own tip,
  // else a root commit), writing and deleting files; the branch is moved to it, forced.
  std::string commit(const std::string& slug, const std::string& branch, const std::string& message,
                     const std::vector<FileEdit>& files, std::string from = "") {
    if (from.empty() &&
        gitOk(repoDir(slug), {"rev-parse", "-q", "--verify", "refs/heads/" + branch})) {
      from = "refs/heads/" + branch;
    }
    std::string parent;
    if (!from.empty()) parent = git(repoDir(slug), {"rev-parse", from + "^{commit}"});
    std::string s = "commit refs/heads/" + branch + "\n";
    s += "committer Tess Ter <tess@example.com> " + std::to_string(++clock_) + " +0000\n";
    s += "data " + std::to_string(message.size()) + "\n" + message + "\n";
    if (!parent.empty()) s += "from " + parent + "\n";
    for (const auto& [path, text] : files) {
      if (!text) {
        s += "D " + path + "\n";
        continue;
      }
      s += "M 100644 inline " + path + "\n";
      s += "data " + std::to_string(text->size()) + "\n" + *text + "\n";
    }
    ProcessResult r = runProcess(
        ctx_, {.argv = {"git", "-C", repoDir(slug).string(), "fast-import", "--quiet", "--force"},
               .stdinData = s});
    EXPECT_TRUE(r.ok()) << r.err;
    return git(repoDir(slug), {"rev-parse", "refs/heads/" + branch});
  }

  std::string tip(const std::string& slug, const std::string& branch) {
    return git(repoDir(slug), {"rev-parse", "refs/heads/" + branch});
  }

  repos::Registry registry_;
  std::unique_ptr<repos::BareRepos> bare_;
  std::unique_ptr<git::Git> git_;
  int64_t clock_ = 1700000000;
};

}  // namespace kelvane::farmer::testing
