// The hooks every hosted repository carries, run by real pushes: pre-receive keeps pushes off
// the base branch once it exists, post-receive reports the push to a stand-in farmer and shows
// its answer, without ever putting the push token on a command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "farmer/repos/bare_repo.h"
#include "http/server.h"
#include "repos_fixture.h"

namespace kelvane::farmer::repos {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kZero = "0000000000000000000000000000000000000000";

// A stand-in for the farmer's /git-push that keeps what it was sent.
class PushStandIn {
 public:
  struct Seen {
    std::string method, path, token, repo, pusher, body;
    bool hasToken = false;
  };

  PushStandIn() : server_([this](http::Request& q, http::Response& r) { serve(q, r); }) {
    auto s = server_.listen("127.0.0.1", 0);
    EXPECT_TRUE(s) << s.error().message();
    server_.start();
  }
  ~PushStandIn() { server_.stop(); }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(http::Request& q, http::Response& r) {
    auto body = q.readBody();
    std::lock_guard lock(mu_);
    seen_.push_back({q.method(), q.path(), q.header("Push-Token"), q.header("Kelvane-Repo"),
                     q.header("Kelvane-Pusher"), body ? *body : "", q.headers().has("Push-Token")});
    (void)r.send(status_, body_);  // the hook's own outcome shows whether the answer arrived
  }

  std::mutex mu_;
  int status_ = 204;
  std::string body_;
  std::vector<Seen> seen_;
  http::Server server_;
};

class HooksTest : public GitHostingTest {
 protected:
  void SetUp() override {
    bare_ = std::make_unique<BareRepos>(BareRepoOptions{.gitRoot = root_.string()});
    ASSERT_TRUE(bare_->createBareRepo(ctx_, repo_));
    work_ = tmp_ / "work";
    run(tmp_, {"git", "init", "-q", work_.string()});
    commit("one");
    tokenFile_ = tmp_ / "push-token";
    writeFile(tokenFile_, "s3cret-push-token\n");
    ::chmod(tokenFile_.c_str(), 0600);
    // curl as the hook starts it, with every argument it was given written down.
    fs::path bin = tmp_ / "bin";
    writeFile(bin / "curl", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >>'{}'\nexec {} \"$@\"\n",
                                        (tmp_ / "curl-args").string(), "/usr/bin/curl"));
    ::chmod((bin / "curl").c_str(), 0755);
    path_ = bin.string() + ":" + ::getenv("PATH");
  }

  std::string commit(const std::string& text) {
    writeFile(work_ / "file.txt", text + "\n");
    run(work_, {"git", "add", "file.txt"});
    run(work_, {"git", "commit", "-q", "-m", text});
    return run(work_, {"git", "rev-parse", "HEAD"});
  }

  // git push from the work tree into the hosted repository, as git's HTTP backend runs it;
  // env entries replace the hook settings of the same name.
  ProcessResult push(std::vector<std::string> refspecs, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"git", "push", "--porcelain", dir().string()};
    argv.insert(argv.end(), refspecs.begin(), refspecs.end());
    std::map<std::string, std::string> vars = {
        {"PATH", path_},
        {"KELVANE_FARMER_URL", farmer_.url()},
        {"KELVANE_PUSH_TOKEN_FILE", tokenFile_.string()},
        {"HTTP_KELVANE_SUBJECT", "ann@example.com"},
    };
    for (const auto& e : env) vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    std::vector<std::string> entries;
    for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
    return runProcess(ctx_, {.argv = argv, .dir = work_.string(), .env = entries});
  }
  fs::path dir() { return root_ / "web.git"; }
  std::string tip(const std::string& ref) {
    return gitOk(dir(), {"rev-parse", "--verify", "-q", ref}) ? git(dir(), {"rev-parse", ref}) : "";
  }

  const RepoConfig repo_{"web", "acme", "web", "main", "push", "r2"};
  std::unique_ptr<BareRepos> bare_;
  PushStandIn farmer_;
  fs::path work_, tokenFile_;
  std::string path_;
};

TEST_F(HooksTest, PreReceiveLetsTheFirstPushCreateTheBaseBranchOnly) {
  std::string first = run(work_, {"git", "rev-parse", "HEAD"});
  ProcessResult r = push({"HEAD:refs/heads/main"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(tip("refs/heads/main"), first);

  std::string second = commit("two");
  r = push({"HEAD:refs/heads/main"});
  EXPECT_FALSE(r.ok());
  EXPECT_THAT(r.err, HasSubstr("remote: kelvane: refusing to update refs/heads/main directly."));
  EXPECT_THAT(r.err,
              HasSubstr("remote: kelvane: it is written only by the farmer's merge process."));
  EXPECT_EQ(tip("refs/heads/main"), first);

  // A push refused as a whole stores nothing, not even its other branches.
  r = push({"HEAD:refs/heads/main", "HEAD:refs/heads/feature"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(tip("refs/heads/feature"), "");

  // Every other branch takes pushes; the merge process passes.
  r = push({"HEAD:refs/heads/feature"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(tip("refs/heads/feature"), second);
  r = push({"HEAD:refs/heads/main"}, {"KELVANE_MERGE=1"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(tip("refs/heads/main"), second);
}

TEST_F(HooksTest, PreReceiveProtectsTheConfiguredRef) {
  git(dir(), {"config", "kelvane.protectedref", "refs/heads/trunk"});
  ASSERT_TRUE(push({"HEAD:refs/heads/trunk", "HEAD:refs/heads/main"}).ok());
  commit("two");
  EXPECT_TRUE(push({"HEAD:refs/heads/main"}).ok());
  EXPECT_FALSE(push({"HEAD:refs/heads/trunk"}).ok());
  // Without the key, main is protected.
  git(dir(), {"config", "--unset", "kelvane.protectedref"});
  commit("three");
  EXPECT_TRUE(push({"HEAD:refs/heads/trunk"}).ok());
  EXPECT_FALSE(push({"HEAD:refs/heads/main"}).ok());
}

// Refs outside refs/heads/ and refs/tags/ are the farmer's own: the marks a merge resumes from
// and the reviewed commits it keeps. A push may not write or delete any of them.
TEST_F(HooksTest, PreReceiveRefusesTheFarmersOwnRefs) {
  std::string first = run(work_, {"git", "rev-parse", "HEAD"});
  ASSERT_TRUE(push({"HEAD:refs/heads/main"}).ok());
  git(dir(), {"update-ref", "refs/changes/2/head", first});
  commit("two");
  struct Case {
    std::string refspec, ref;
  } refused[] = {
      {"refs/heads/main:refs/changes/1/merge", "refs/changes/1/merge"},
      {"HEAD:refs/changes/1/head", "refs/changes/1/head"},
      {":refs/changes/2/head", "refs/changes/2/head"},
      {"HEAD:refs/kelvane/merge-bundle", "refs/kelvane/merge-bundle"},
      {"HEAD:refs/notes/commits", "refs/notes/commits"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.refspec);
    ProcessResult r = push({c.refspec, "HEAD:refs/heads/feature"});
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(r.err, HasSubstr("remote: kelvane: refusing to update " + c.ref + "."));
    EXPECT_THAT(r.err, HasSubstr("remote: kelvane: refs outside refs/heads/ and refs/tags/ are "
                                 "written only by the farmer."));
    EXPECT_EQ(tip("refs/heads/feature"), "");
  }
  EXPECT_EQ(tip("refs/changes/1/merge"), "");
  EXPECT_EQ(tip("refs/changes/2/head"), first);

  ASSERT_TRUE(push({"HEAD:refs/tags/v1", "HEAD:refs/heads/feature"}).ok());
  EXPECT_NE(tip("refs/tags/v1"), "");
}

TEST_F(HooksTest, PostReceiveReportsThePushAndShowsTheAnswer) {
  farmer_.answer(200,
                 "kelvane: registered web. Add a Checkfile to gate changes on it.\n"
                 "kelvane: http://farmer/change/web-1\n");
  std::string sha = run(work_, {"git", "rev-parse", "HEAD"});
  ProcessResult r = push({"HEAD:refs/heads/main", "HEAD:refs/heads/feature"});
  ASSERT_TRUE(r.ok()) << r.err;
  // git pads the lines it relays; the answer's lines arrive in order.
  EXPECT_THAT(r.err,
              ::testing::ContainsRegex(
                  "remote: kelvane: registered web. Add a Checkfile to gate changes on it. *\n"
                  "remote: kelvane: http://farmer/change/web-1 *\n"));

  auto seen = farmer_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/git-push");
  EXPECT_EQ(seen[0].token, "s3cret-push-token");
  EXPECT_EQ(seen[0].repo, "web");
  EXPECT_EQ(seen[0].pusher, "ann@example.com");
  std::string z(kZero);
  // One line per ref, as git handed them to the hook.
  EXPECT_THAT(seen[0].body, ::testing::AnyOf(fmt::format("{0} {1} refs/heads/feature\n{0} {1} "
                                                         "refs/heads/main\n",
                                                         z, sha),
                                             fmt::format("{0} {1} refs/heads/main\n{0} {1} "
                                                         "refs/heads/feature\n",
                                                         z, sha)));
  // The token never was an argument: any local user could have read it.
  std::string args = readFile(tmp_ / "curl-args");
  EXPECT_THAT(args, HasSubstr("/git-push"));
  EXPECT_THAT(args, Not(HasSubstr("s3cret")));
}

TEST_F(HooksTest, PostReceiveNeverFailsThePush) {
  struct Case {
    std::string what;
    int status;
    std::string body;
    bool down;
  } cases[] = {
      {"nothing to tell", 204, "", false},
      {"refused", 401, "unauthorized\n", false},
      {"failing", 500, "boom\n", false},
      {"down", 0, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    farmer_.answer(c.status, c.body);
    commit(c.what);
    std::vector<std::string> env;
    if (c.down) env.push_back("KELVANE_FARMER_URL=http://127.0.0.1:1");
    ProcessResult r = push({fmt::format("HEAD:refs/heads/b{}", n++)}, env);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.err;
    if (c.status == 204) {
      EXPECT_THAT(r.err, Not(HasSubstr("remote: kelvane"))) << c.what;
    } else {
      EXPECT_THAT(r.err, HasSubstr("remote: kelvane: farmer did not accept the push notification"))
          << c.what;
      // The push is not lost: the farmer's reconciliation picks it up.
      EXPECT_THAT(r.err, HasSubstr("remote: kelvane: your push is stored and safe; the farmer "
                                   "picks it up by itself"))
          << c.what;
      if (!c.body.empty()) {
        EXPECT_THAT(r.err, Not(HasSubstr("remote: " + c.body))) << c.what;
      }
    }
  }
}

TEST_F(HooksTest, PostReceiveWithoutAReadableTokenFileSendsNoToken) {
  fs::remove(tokenFile_);
  ASSERT_TRUE(push({"HEAD:refs/heads/main"}).ok());
  auto seen = farmer_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].token, "");
}

}  // namespace
}  // namespace kelvane::farmer::repos
