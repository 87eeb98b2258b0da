// checkout, check and show --wait against the stand-in farmer, with real clones and worktrees.
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "client_fixture.h"

namespace kelvane::client::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test starts with a real clone of app and a stored token. A test may rename the clone
// afterwards, in which case clone_ names the old place and the test must spell out the new path
// itself.
class Checkout : public ClientFixture {
 protected:
  Checkout() {
    clone_ = farmerRepo("app");
    storeToken("tok-ann");
  }
  std::string clone_;
};

TEST_F(Checkout, NewChangeThenReused) {
  // The clone's .env must turn up in the worktree as a symlink, not a copy, so the read_symlink
  // check below compares the target path with the clone's own file.
  writeFile(clone_ + "/.env", "SECRET=1\n");
  // The command's echo is expected on stderr after the "worktree created" line, which leaves the
  // path alone on stdout. The file it touches shows that it ran inside the worktree.
  git(clone_, {"config", "tree.setup", "echo setting up; touch made"});
  Ran r = kelvane({"checkout"}, clone_);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string path = home_ + "/.worktrees/app/APP-1";
  EXPECT_EQ(r.out, path + "\n");
  EXPECT_EQ(r.err, "worktree created APP-1 (" + path + ")\nsetting up\n");
  EXPECT_EQ(farmer_.seen().back().body, R"({"Repo":"app"})");
  EXPECT_EQ(git(path, {"rev-parse", "--abbrev-ref", "HEAD"}), "APP-1");
  EXPECT_EQ(git(path, {"rev-parse", "--abbrev-ref", "@{u}"}), "origin/APP-1");
  EXPECT_EQ(fs::read_symlink(path + "/.env"), fs::path(clone_ + "/.env"));
  EXPECT_TRUE(fs::exists(path + "/made"));

  // Again, from outside any clone: the worktree is found through $HOME/.worktrees and reused.
  git(home_, {"config", "--global", "kelvane.url", farmer_.url()});
  // The lower-case app-1 must resolve to the same change, and the output keeps the upper-case
  // form. "setting up" is absent from stderr this time, so reuse doesn't run the set-up again.
  r = kelvane({"checkout", "app-1"}, home_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, path + "\n");
  EXPECT_EQ(r.err, "worktree reused APP-1 (" + path + ")\n");

  // A failing set-up is reported; the worktree stands.
  git(clone_, {"config", "tree.setup", "exit 3"});
  // Without an ID a second change is made, hence APP-2 rather than a return to APP-1. The set-up's
  // exit status 3 shows only on stderr; checkout itself still exits 0 and prints the path.
  r = kelvane({"checkout"}, clone_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, home_ + "/.worktrees/app/APP-2\n");
  EXPECT_TRUE(r.err.ends_with("tree.setup: exit status 3\n")) << r.err;
}

TEST_F(Checkout, FindsTheClone) {
  git(home_, {"config", "--global", "kelvane.url", farmer_.url()});
  addChange({.Num = 5});
  {
    // The inner scope releases the lock before the client runs and needs the farmer to answer.
    std::lock_guard lock(farmer_.mu());
    // The branch must exist in the bare repo, because checkout fetches real git data and the
    // change record alone has no commits to offer.
    git(farmer_.bareRepos["app"], {"branch", "APP-5", "main"});
  }
  // The clone lives at neither $HOME/app nor $HOME/APP.
  fs::rename(clone_, home_ + "/src-app");
  const std::string noClone =
      "no clone of app found; run kelvane checkout from one, or name it with `git config "
      "--global kelvane.clone.app <path>`\n";
  Ran r = kelvane({"checkout", "APP-5"}, home_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, noClone);

  // APP is the ID's prefix in upper case. The worktree's parent directory follows the name of the
  // clone's directory, so the path becomes .worktrees/APP/APP-5 instead of .worktrees/app/APP-5.
  fs::rename(home_ + "/src-app", home_ + "/APP");
  r = kelvane({"checkout", "APP-5"}, home_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, home_ + "/.worktrees/APP/APP-5\n");

  fs::remove_all(home_ + "/.worktrees");
  // Deleting a worktree's directory leaves it registered in the clone. Without the prune, git
  // would still count APP-5 as checked out there and refuse to add it at another path.
  git(home_ + "/APP", {"worktree", "prune"});
  fs::rename(home_ + "/APP", home_ + "/elsewhere");
  // No name search could lead to elsewhere, so success here depends on the configured path.
  git(home_, {"config", "--global", "kelvane.clone.app", home_ + "/elsewhere"});
  r = kelvane({"checkout", "APP-5"}, home_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, home_ + "/.worktrees/elsewhere/APP-5\n");

  // A clone of the same repo on another farmer is not this farmer's.
  fs::remove_all(home_ + "/.worktrees");
  git(home_ + "/elsewhere", {"worktree", "prune"});
  // Only the host changes; the repo path still ends in app.git and kelvane.clone.app still points
  // here. The same "no clone" error shows that even a configured clone must have an origin on this
  // farmer.
  git(home_ + "/elsewhere", {"remote", "set-url", "origin", "http://farmer.other/git/app.git"});
  r = kelvane({"checkout", "APP-5"}, home_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, noClone);
}

TEST_F(Checkout, RefusesBeforeTouchingGit) {
  git(home_, {"config", "--global", "kelvane.url", farmer_.url()});
  // Git reads an argument with a leading dash as an option, so such a branch must be refused
  // before any git command sees it. Had it reached a shell, ${IFS} would expand to whitespace and
  // touch would create pwned, the file looked for after the loop.
  addChange({.Num = 3, .Branch = "--upload-pack=touch${IFS}pwned"});
  addChange({.Num = 4, .Branch = "-x-1"});
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::string err;
  };
  const Case cases[] = {
      {{"checkout", "APP-3"},
       clone_,
       "farmer answered a bad branch name \"--upload-pack=touch${IFS}pwned\"\n"},
      {{"checkout", "APP-4"}, clone_, "farmer answered a bad branch name \"-x-1\"\n"},
      {{"checkout", "APP-1", "APP-2"}, clone_, "usage: kelvane checkout [ID]\n"},
      {{"checkout", "nope"},
       clone_,
       "nope is not a change id; name one, as in `kelvane show CI-1`\n"},
      {{"checkout"}, home_, "no repo; run kelvane checkout from a clone\n"},
      {{"checkout", "APP-Z"}, clone_, "/api/changes/APP-Z: no change APP-Z\n"},
  };
  // The cases fail at different stages: the argument count, the shape of the ID, the lack of a
  // clone, or the farmer's answer. APP-Z is well formed enough to be sent, so its error is the
  // farmer's own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = kelvane(c.args, c.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(home_ + "/.worktrees"));
  EXPECT_FALSE(fs::exists(clone_ + "/pwned"));

  // An ID that would lead out of $HOME/.worktrees is refused, however the farmer sends it.
  farmer_.intercept = [](const Seen& s) -> std::optional<Answer> {
    if (s.path != "/api/changes/APP-6") return std::nullopt;
    return Answer{
        200, "application/json",
        R"({"Repo":"app","Num":6,"ID":"../../x-1","Branch":"APP-6","Status":"in progress"})"};
  };
  // The ID typed is valid, so only the one in the answer can be at fault. Joined to
  // .worktrees/app, ../../x-1 would resolve to x-1 directly under the home directory.
  Ran r = kelvane({"checkout", "APP-6"}, clone_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "farmer answered a bad change id \"../../x-1\"\n");
  farmer_.intercept = [](const Seen& s) -> std::optional<Answer> {
    if (s.path != "/api/changes/APP-6") return std::nullopt;
    return Answer{200, "application/json", R"({"Repo":"app","Num":6,"ID":"APP-6","Branch":""})"};
  };
  r = kelvane({"checkout", "APP-6"}, clone_);
  // An empty branch gets its own message instead of the bad-name one, since it is a change with
  // nothing to check out.
  EXPECT_EQ(r.err, "APP-6 has no branch to check out\n");
}

// APP-7 has one check in each state, APP-8 has no head, and APP-9 has a head without checks. Each
// RunID matches a key in farmer_.runs, which is where the output for that check comes from.
class Checks : public ClientFixture {
 protected:
  Checks() {
    clone_ = farmerRepo("app");
    storeToken("tok-ann");
    addChange({.Num = 7,
               .Head = fakeSHA('a'),
               .Checks =
                   std::vector<core::Check>{
                       {.Dir = "/", .Name = "vet", .RunID = 11, .State = "success"},
                       {.Dir = "/web", .Name = "lint", .RunID = 12, .State = "failure"},
                       {.Dir = "/", .Name = "fmt", .RunID = 13, .State = "error"},
                       {.Dir = "/", .Name = "e2e", .RunID = 14, .State = "pending"}},
               .HeadState = "failed"});
    addChange({.Num = 8});
    addChange({.Num = 9, .Head = fakeSHA('b'), .HeadState = "unread"});
    std::lock_guard lock(farmer_.mu());
    farmer_.runs[11] = {.output = "all good\n"};
    farmer_.runs[12] = {.output = "web/x.js: bad\n"};
    farmer_.runs[13] = {};
    farmer_.runs[14] = {.running = true};
  }
  std::string clone_;
};

TEST_F(Checks, OutputAndVerdict) {
  // The branch name supplies the change when no ID is given, and lower case is enough: `check vet`
  // on app-7 reads APP-7.
  git(clone_, {"checkout", "-q", "-b", "app-7"});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string watch = farmer_.url() + "/checks/14";
  // A check in the root directory goes by its bare name, while one in /web is web/lint, so plain
  // lint matches nothing. A lone app-7 is taken for a change ID, not a check name, and gets a hint
  // that repeats it.
  const Case cases[] = {
      {{"check", "APP-7", "vet"}, 0, "all good\n", ""},
      {{"check", "vet"}, 0, "all good\n", ""},
      {{"check", "app-7", "web/lint"}, 1, "web/x.js: bad\n", "web/lint failed\n"},
      {{"check", "fmt"}, 1, "", "fmt stored no output\nfmt errored\n"},
      {{"check", "e2e"},
       1,
       "",
       "/api/checks/14/output: run 14 is still running; watch it at " + watch + "\n"},
      {{"check", "lint"}, 1, "", "no check lint; this head has vet, web/lint, fmt, e2e\n"},
      {{"check", "APP-8", "vet"}, 1, "", "APP-8 has nothing pushed, so no checks have run\n"},
      {{"check", "APP-9", "vet"}, 1, "", "no check vet; this head has none\n"},
      {{"check", "app-7"},
       1,
       "",
       "name a check too, as in `kelvane check app-7 vet`; `kelvane show` prints the names\n"},
      {{"check"},
       1,
       "",
       "name a check, as in `kelvane check vet` or `kelvane check CI-1 vet`; `kelvane show` "
       "prints the names\n"},
      {{"check", "APP-7", "vet", "x"},
       1,
       "",
       "name a check, as in `kelvane check vet` or `kelvane check CI-1 vet`; `kelvane show` "
       "prints the names\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = kelvane(c.args, clone_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // This answer has a head but leaves Checks out altogether. That must read differently from
  // APP-9, where the farmer does answer and the head simply has none.
  farmer_.intercept = [](const Seen& s) -> std::optional<Answer> {
    return Answer{200, "application/json",
                  R"({"ID":"APP-7","Head":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"};
  };
  Ran r = kelvane({"check", "vet"}, clone_);
  EXPECT_EQ(r.err, "this farmer sends no checks; is it up to date?\n");
}

// The client runs on its own thread while the test edits the farmer's state between its wait
// requests. Every start needs a finish, because destroying a thread that is still joinable ends
// the process.
class ShowWait : public ClientFixture {
 protected:
  ShowWait() {
    clone_ = farmerRepo("app");
    storeToken("tok-ann");
    addChange({.Num = 7, .Head = fakeSHA('a'), .Checks = pending(), .HeadState = "pending"});
    addChange({.Num = 8, .Head = fakeSHA('c'), .Status = "merged", .HeadState = "green"});
    addChange({.Num = 9});
    std::lock_guard lock(farmer_.mu());
    farmer_.hold = 100ms;
  }

  static std::vector<core::Check> pending() {
    return {{.Dir = "/", .Name = "vet", .RunID = 1, .State = "pending"},
            {.Dir = "/web", .Name = "lint", .RunID = 2, .State = "pending"}};
  }

  // Runs kelvane in the background.
  void start(std::vector<std::string> args, std::string dir = "") {
    // The arguments are captured by value, since start returns while the thread may still be using
    // them.
    runner_ = std::thread([this, args, dir] { ran_ = kelvane(args, dir.empty() ? clone_ : dir); });
  }
  Ran finish() {
    // The join also makes ran_ readable without a lock, as the thread has finished writing it.
    runner_.join();
    return ran_;
  }
  // Waits until the stand-in has answered n more wait requests.
  void afterWaits(size_t n) {
    auto count = [&] {
      size_t k = 0;
      for (const Seen& s : farmer_.seen()) k += s.query.find("wait=1") != std::string::npos;
      return k;
    };
    // The target counts from now: with 2 waits already seen, afterWaits(3) returns at 5. The
    // client must still be waiting when this is called, as the loop ends only when the count is
    // reached.
    size_t want = count() + n;
    while (count() < want) std::this_thread::sleep_for(10ms);
  }
  void set(const std::string& id, const std::function<void(core::Change&)>& f) {
    {
      std::lock_guard lock(farmer_.mu());
      // The id must name an existing change, because the result of find is dereferenced unchecked.
      f(*farmer_.find(id));
    }
    // Waking comes after the edit and outside the lock, so a woken request can take the lock and
    // see the new state.
    farmer_.wake();
  }

  std::string clone_;
  std::thread runner_;
  Ran ran_;
};

TEST_F(ShowWait, ReportsEachCheckOnceThenTheVerdict) {
  start({"show", "--wait", "APP-7"});
  afterWaits(2);
  set("APP-7", [](core::Change& c) {
    (*c.Checks)[0].State = "success";
    (*c.Checks)[0].ElapsedMS = 1200;
  });
  // Three more waits pass with vet already done, so a client that reported it on every answer
  // would print "vet ok" more than once and fail the exact match below.
  afterWaits(3);
  set("APP-7", [](core::Change& c) {
    (*c.Checks)[1].State = "failure";
    (*c.Checks)[1].ElapsedMS = 300;
    // The verdict changes together with the last check, so the client sees both in one answer.
    // Times are shown in tenths of a second: 1200 ms as 1.2s and 300 ms as 0.3s.
    c.HeadState = "failed";
  });
  Ran r = finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "waiting on aaaaaaa\n"
            "vet ok in 1.2s\n"
            "web/lint failed in 0.3s\n"
            "APP-7 failed on web/lint\n");
  EXPECT_TRUE(r.out.starts_with("change: APP-7\n")) << r.out;
  EXPECT_NE(r.out.find("    fail  web/lint    0.3s"), std::string::npos) << r.out;
}

TEST_F(ShowWait, GreenInTheWorktreeWaitsForTheCommitThere) {
  git(clone_, {"checkout", "-q", "-b", "APP-7"});
  // This commit is never pushed, so the farmer's head for APP-7 remains the old one.
  std::string mine = commit(clone_, "a.txt", "a\n");
  set("APP-7", [](core::Change& c) { c.HeadState = "green"; });  // the old head is green
  start({"show", "--wait"});
  // Two waits go by while the old head is green; a client that took that verdict would already
  // have exited.
  afterWaits(2);
  set("APP-7", [&](core::Change& c) {
    c.Head = mine;
    c.Checks = std::vector<core::Check>{
        {.Dir = "/", .Name = "vet", .RunID = 3, .State = "success", .ElapsedMS = 500}};
    c.HeadState = "green";
  });
  Ran r = finish();
  EXPECT_EQ(r.status, 0) << r.err;
  // The old head's pending lint never appears, and success adds no verdict line after the checks.
  EXPECT_EQ(r.err, "waiting on " + mine.substr(0, 7) + "\nvet ok in 0.5s\n");
  for (const Seen& s : farmer_.seen()) {
    if (s.path == "/api/changes/APP-7") {
      // Each request for the change must name the local commit, so the farmer can tell which head
      // is being waited for.
      EXPECT_EQ(s.query, "sha=" + mine + "&wait=1");
    }
  }
}

TEST_F(ShowWait, EndsWithoutGreen) {
  farmer_.intercept = [](const Seen& s) -> std::optional<Answer> {
    if (s.path != "/api/changes/APP-6") return std::nullopt;
    return Answer{
        200, "application/json",
        R"({"ID":"APP-6","Head":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","Status":"in progress"})"};
  };
  // Each case ends with no edit to the farmer during the run, so the client can run in the
  // foreground. APP-8 exits 1 although its head is green, because it is already merged.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // after any progress lines
    bool printed;     // whether the change was printed
  };
  const Case cases[] = {
      {{"show", "--wait", "--timeout", "1s", "APP-7"}, "gave up on APP-7 after 1s\n", true},
      {{"show", "--wait", "APP-8"}, "APP-8 is merged\n", true},
      {{"show", "--wait", "APP-9"},
       "APP-9 has nothing pushed, so there are no checks to wait for\n",
       true},
      {{"show", "--wait", "APP-6"},
       "this farmer does not say whether APP-6 has finished; is it up to date?\n",
       true},
      {{"show", "--wait", "APP-Z"}, "/api/changes/APP-Z: no change APP-Z\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = kelvane(c.args, clone_);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    // The change is printed even when the wait fails; only the unknown APP-Z leaves nothing to
    // print.
    EXPECT_EQ(r.out.starts_with("change: "), c.printed) << r.out;
  }
}

}  // namespace
}  // namespace kelvane::client::testing
