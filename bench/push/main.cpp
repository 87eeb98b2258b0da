// How long a push report takes to turn into queued checks: a change's first push, a head that
// touches D directories with a Checkfile each (5 checks apiece) in a repository of 10,000
// commits, reported over HTTP to the push intake; timed from sending the report until the
// head's check expectation is recorded (so every job is queued). In the same run, the git
// commands that work runs (the branch tip, the title's two, the changed files, the Checkfiles
// that exist, one read per Checkfile) run alone on the same head, and the same database
// statements alone on a head of their own: where the time goes. Each D of --sweep gets a line;
// the last line is the ratio for --dirs. Fails on any error. Needs DATABASE_URL (scripts/bench
// starts a private cluster).
//   bench_push [--dirs D] [--sweep D,D,...] [--checks C] [--commits N] [--rounds R]
#include <fcntl.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/database.h"
#include "../common/flags.h"
#include "../common/scratch.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/strconv.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "db/db.h"
#include "farmer/changes/change_store.h"
#include "farmer/jobs/expectation.h"
#include "farmer/jobs/queue.h"
#include "farmer/push/push_intake.h"
#include "farmer/queries.h"
#include "farmer/repos/bare_repo.h"
#include "farmer/repos/registry.h"
#include "git/runner.h"
#include "http/server.h"
#include "http/testing.h"
#include "log/log.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// One value serves both ends: the constructor hands it to requirePushToken and round() sends it in
// the Push-Token header, so a change here keeps the two in step.
constexpr std::string_view kToken = "bench-push-token";
constexpr std::string_view kSlug = "big";

// The sweep default here does not last: parse() clears the vector and refills it from its own
// "1,20,200" text. A new default has to go into that text as well.
struct Options {
  int dirs = 20;
  std::vector<int> sweep = {1, 20, 200};
  int checks = 5;
  int commits = 10000;
  int rounds = 5;
};

Result<Options> parse(int argc, char** argv) {
  Options o;
  std::string sweep = "1,20,200";
  FlagSet fs("bench_push");
  fs.intVar(&o.dirs, "dirs", "directories with a Checkfile the head touches (the last line)");
  fs.stringVar(&sweep, "sweep", "comma-separated directory counts measured before it");
  fs.intVar(&o.checks, "checks", "checks per Checkfile");
  fs.intVar(&o.commits, "commits", "commits in the repository");
  fs.intVar(&o.rounds, "rounds", "pushes measured per directory count");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) return fail(st.error());
  o.sweep.clear();
  // Cuts the list at each comma. For "1,20,200", start is 0, then 2, then 5. At the last piece
  // find() returns npos, the count becomes huge, and substr clips it to the end of the text,
  // giving "200".
  for (size_t start = 0; !sweep.empty();) {
    size_t comma = sweep.find(',', start);
    auto n = parseInt(std::string_view(sweep).substr(start, comma - start));
    if (!n) return fail("--sweep", n.error());
    o.sweep.push_back(static_cast<int>(*n));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Later code relies on these being positive: dirs divides the figures in measure(), at least one
  // round must remain for median() to have a value, and commit 0 is the one that creates the
  // Checkfiles.
  if (o.dirs <= 0 || o.checks <= 0 || o.commits <= 0 || o.rounds <= 0 ||
      std::any_of(o.sweep.begin(), o.sweep.end(), [](int n) { return n <= 0; })) {
    return fail("dirs, sweep, checks, commits and rounds must be positive");
  }
  return o;
}

// Sorts its own copy, so the caller's order is kept. An even count gives the upper middle value:
// {1, 2, 3, 4} reads index 2, which is 3. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// setUp() writes these directories, and round() both edits them and names its jobs after them, so
// all must build the name here. 7 gives "svc007"; 1000 gives "svc1000", which is wider but still
// distinct.
std::string dirName(int i) { return fmt::format("svc{:03d}", i); }

// Runs the push intake, its stores and an HTTP server inside the benchmark's own process, over one
// bare repository. setUp() must succeed once before measure(), which repeats round() and reduces
// its three timings to medians. Rounds share the repository and the database, so each makes a
// change of its own and closes it at the end.
class Bench {
 public:
  // The lambdas capture this, so a Bench must stay where it was built. The one given to git_ looks
  // the slug up at call time, because registry_ is filled later, by reloadRepos in setUp().
  Bench(const Options& o, db::Pool& pool, fs::path root)
      : o_(o),
        pool_(pool),
        root_(std::move(root)),
        bare_({.gitRoot = root_.string()}),
        git_(root_.string(),
             [this](std::string_view slug) {
               farmer::repos::RepoPtr r = registry_.repoBySlug(slug);
               return r ? r->DefaultBranch : std::string();
             }),
        changes_(pool, git_),
        jobs_(pool, git_),
        intake_({.db = pool,
                 .registry = registry_,
                 .bare = bare_,
                 .git = git_,
                 .changes = changes_,
                 .jobs = jobs_,
                 .selfURL = [](std::string_view p) { return "http://bench/" + std::string(p); }}),
        server_(farmer::push::requirePushToken(
            std::string(kToken),
            [this](http::Request& q, http::Response& r) { intake_.gitPushHandler(q, r); })) {}

  Status setUp() {
    // Main must hold each directory that a later round touches, since rounds rewrite only src.txt
    // and count on the Checkfile already being there. With the defaults this is max(20, 200) =
    // 200.
    int maxDirs = std::max(o_.dirs, *std::max_element(o_.sweep.begin(), o_.sweep.end()));
    auto r =
        pool_.query(ctx_, "INSERT INTO repo (owner, name, slug) VALUES ('acme', $1, $1)", {kSlug});
    if (!r) return fail("registering", r.error());
    farmer::repos::RepoConfig cfg{
        std::string(kSlug), "acme", std::string(kSlug), "main", "form", "r2"};
    if (auto s = bare_.createBareRepo(ctx_, cfg); !s) return s;
    // Has to follow the INSERT above, so that the registry can load the new row and resolve the
    // slug for git_ and the intake.
    if (auto s = registry_.reloadRepos(ctx_, pool_); !s) return s;

    // The history: the Checkfile directories first, then commits that edit files around them.
    std::string stream;
    // Writes fast-import's counted form: the byte count covers d alone and the newline added after
    // it is not part of the content. "0\n" becomes "data 2", then "0", then an empty line.
    auto data = [&](std::string_view d) {
      stream += fmt::format("data {}\n", d.size());
      stream += d;
      stream += '\n';
    };
    // The check names must match the list that round() builds for its database-only part, so that
    // both parts store the same names. Five checks give check0 to check4.
    std::string checkfile;
    for (int c = 0; c < o_.checks; c++) checkfile += fmt::format("check{}: make check{}\n", c, c);
    for (int i = 0; i < o_.commits; i++) {
      // Marks start at 1, so commit i carries mark i + 1 and names mark i as its parent. Commit 3
      // is ":4" from ":3", and commit 0 has no parent.
      stream += fmt::format("commit refs/heads/main\nmark :{}\n", i + 1);
      stream += fmt::format("committer B <b@x> {} +0000\n", 1600000000 + i);
      data(fmt::format("commit {}", i));
      if (i > 0) stream += fmt::format("from :{}\n", i);
      // Only the root commit writes the service directories; the later ones inherit them through
      // their parent.
      if (i == 0) {
        for (int d = 0; d < maxDirs; d++) {
          stream += fmt::format("M 100644 inline {}/Checkfile\n", dirName(d));
          data(checkfile);
          stream += fmt::format("M 100644 inline {}/src.txt\n", dirName(d));
          data("0\n");
        }
      }
      // Cycles through 500 files, so the tree stops growing while the history goes on: commit 500
      // rewrites f000.txt. The content is i itself, so each commit really changes its file.
      stream += fmt::format("M 100644 inline history/f{:03d}.txt\n", i % 500);
      data(fmt::format("{}\n", i));
    }
    ProcessResult imp =
        runProcess(ctx_, {.argv = {"git", "-C", bare_.bareRepoDir(kSlug), "fast-import", "--quiet"},
                          .stdinData = stream});
    if (!imp.ok()) return fail("fast-import", Error(imp.err));

    // Port 0 lets the system pick a free port; round() asks the server for the one it got.
    if (auto s = server_.listen("127.0.0.1", 0); !s) return s;
    server_.start();
    return {};
  }

  // One change's first push touching dirs directories: ours, git alone, the database alone.
  Status round(int dirs, double& ours, double& gitAlone, double& dbAlone) {
    // A new change for each round makes the report its first push. It is created before the clock
    // starts, so its cost is in none of the three figures.
    auto change = changes_.createChange(ctx_, kSlug, std::nullopt);
    if (!change) return fail(change.error());
    const std::string branch = change->Branch;
    const std::string base = tip("refs/heads/main");
    // "data 18" is the exact byte length of "Touch the services"; editing the message means
    // editing the count. The database-only part passes the same text as the title.
    std::string stream = fmt::format(
        "commit refs/heads/{}\ncommitter B <b@x> 1700000000 +0000\ndata 18\nTouch the services\n"
        "from {}\n",
        branch, base);
    for (int d = 0; d < dirs; d++) {
      // The branch name and index make each blob different from those of other rounds and
      // directories, so src.txt really changes in each directory touched.
      std::string text = fmt::format("{} {}\n", branch, d);
      stream +=
          fmt::format("M 100644 inline {}/src.txt\ndata {}\n{}\n", dirName(d), text.size(), text);
    }
    ProcessResult imp =
        runProcess(ctx_, {.argv = {"git", "-C", bare_.bareRepoDir(kSlug), "fast-import", "--quiet"},
                          .stdinData = stream});
    if (!imp.ok()) return fail("fast-import", Error(imp.err));
    const std::string head = tip("refs/heads/" + branch);

    // Ours: the report, until the expectation is recorded.
    const std::string body = fmt::format("{} {} refs/heads/{}\n", base, head, branch);
    // Starts before dialling, so the cost of a new connection is part of the figure, while
    // building the commit and the report body is not.
    auto t0 = Clock::now();
    auto conn = http::testing::Conn::dial(server_.port());
    if (!conn) return fail("cannot connect");
    std::optional<http::testing::RawResponse> answer;
    if (conn->send(fmt::format("POST /git-push HTTP/1.1\r\nHost: bench\r\nPush-Token: {}\r\n"
                               "Kelvane-Repo: {}\r\nContent-Length: {}\r\n\r\n{}",
                               kToken, kSlug, body.size(), body))) {
      answer = conn->read(std::chrono::minutes(5));
    }
    // Status 0 stands for no answer at all, whether the send failed or no response could be read
    // within five minutes.
    int status = answer ? answer->status : 0;
    if (!answer || status != 200) return fail(fmt::format("report answered {}", status));
    // The 200 answer does not stop the clock. The intake's job readers must finish first, and the
    // test below then proves that the expectation was recorded.
    jobs_.waitReaders();
    ours = Ms(Clock::now() - t0).count();
    auto exp = farmer::jobs::checkExpectation(ctx_, pool_, kSlug, head);
    if (!exp) return fail(exp.error());
    // A push that queued too little must not yield a time. Twenty directories of 5 checks must
    // record exactly 100.
    if (!exp->recorded || exp->count != int64_t(dirs) * o_.checks) {
      return fail(fmt::format("expected {} checks, recorded {}", dirs * o_.checks, exp->count));
    }

    // The same git commands alone, on the same head.
    std::vector<std::vector<std::string>> cmds = {
        {"rev-parse", "--verify", "-q", "refs/heads/" + branch},
        {"rev-list", "--max-count=2", head, "^refs/heads/main"},
        {"log", "--no-color", "--no-ext-diff", "-1", "--format=%B", head},
        {"diff", "--no-color", "--no-ext-diff", "-z", "--name-only", "refs/heads/main..." + head},
    };
    // One ls-tree call asks for all the Checkfiles, with the root one first. setUp() writes no
    // root Checkfile, so that path lists nothing.
    std::vector<std::string> lsTree = {"ls-tree", "-z", "-r",       "--name-only",
                                       head,      "--", "Checkfile"};
    for (int d = 0; d < dirs; d++) lsTree.push_back(dirName(d) + "/Checkfile");
    cmds.push_back(lsTree);
    // These reads grow with the directory count: four fixed commands, one ls-tree and 20 reads
    // make 25 commands for 20 directories.
    for (int d = 0; d < dirs; d++) {
      cmds.push_back({"show", "--no-color", head + ":" + dirName(d) + "/Checkfile"});
    }
    // The argument lists are already built, so the loop times only the commands, one after
    // another, including the start of each git process.
    t0 = Clock::now();
    for (const auto& args : cmds) {
      git::Output out = git::gitDir(ctx_, bare_.bareRepoDir(kSlug), {}, args);
      if (!out.ok()) return fail(out.status.error());
    }
    gitAlone = Ms(Clock::now() - t0).count();

    // The same statements alone, on a head of a change of their own.
    const std::string fake = fmt::format("{:040x}", ++fakes_);
    const std::string fakeBranch = "db-only-" + std::to_string(fakes_);
    // Inserted before the clock restarts, just as createChange stays outside the timed push. The
    // title statement below must use the same number, 1000000 + fakes_, to reach this row.
    auto ins = pool_.query(ctx_, farmer::sql("insert_change"),
                           {kSlug, 1000000 + fakes_, fakeBranch, nullptr, "in progress"});
    if (!ins) return fail(ins.error());
    std::vector<std::string> names;
    for (int c = 0; c < o_.checks; c++) names.push_back(fmt::format("check{}", c));
    t0 = Clock::now();
    {
      // The head moves in a transaction that is committed before the title statement runs. The
      // block also ends tx's life before the pool is used again.
      auto tx = pool_.begin(ctx_);
      if (!tx) return fail(tx.error());
      auto moved = tx->query(ctx_, farmer::sql("update_change_head"),
                             {kSlug, fakeBranch, fake, "in progress"});
      if (!moved) return fail(moved.error());
      if (auto s = tx->commit(ctx_); !s) return s;
    }
    auto titled = pool_.query(ctx_, farmer::sql("update_change_title_from_commit"),
                              {kSlug, 1000000 + fakes_, "Touch the services", "", fake});
    if (!titled) return fail(titled.error());
    // One call per directory, each with the whole list of names, so the number of calls grows with
    // dirs and not with dirs times checks.
    for (int d = 0; d < dirs; d++) {
      if (auto s = farmer::jobs::upsertJobs(ctx_, pool_, kSlug, fake, "/" + dirName(d), names);
          !s) {
        return s;
      }
    }
    if (auto s = farmer::jobs::recordCheckExpectation(ctx_, pool_, kSlug, fake, dirs * o_.checks);
        !s) {
      return s;
    }
    dbAlone = Ms(Clock::now() - t0).count();

    // Withdraw what the round queued, so every round starts from an empty queue (the
    // assignment trigger reads the whole queue on every insert).
    auto closed = pool_.query(
        ctx_, "UPDATE change SET status = 'closed', head = '' WHERE repo = $1", {kSlug});
    if (!closed) return fail(closed.error());
    return {};
  }

  // Runs one round more than asked and drops the first, so 5 rounds mean 6 pushes. ratio is set
  // only when all of them succeed.
  Status measure(int dirs, double& ratio) {
    std::vector<double> ours, gits, dbs;
    for (int r = 0; r < o_.rounds + 1; r++) {
      double a = 0, b = 0, c = 0;
      if (auto s = round(dirs, a, b, c); !s) return s;
      if (r == 0) continue;  // warm-up
      ours.push_back(a);
      gits.push_back(b);
      dbs.push_back(c);
    }
    // Each median is taken on its own, so the values may come from different rounds. The ratio
    // divides the medians: 300 ms against 150 ms of git gives 2.00.
    double o = median(ours), g = median(gits), d = median(dbs);
    ratio = o / g;
    // The per-directory figures divide the whole time, including work done once per push, so they
    // tend to look higher when dirs is small.
    std::printf(
        "dirs=%d checks=%d ours_ms=%.1f git_ms=%.1f db_ms=%.1f git_per_dir_ms=%.2f "
        "ours_per_dir_ms=%.2f ratio=%.2f\n",
        dirs, dirs * o_.checks, o, g, d, g / dirs, o / dirs, ratio);
    // Shows each line as soon as its count is measured, even when stdout is a pipe and would
    // otherwise be held in a buffer.
    std::fflush(stdout);
    return {};
  }

 private:
  // rev-parse ends its output with a newline. It must go, because the id is placed inside one-line
  // import commands and the one-line push report.
  std::string tip(const std::string& ref) {
    git::Output out = git::gitDir(ctx_, bare_.bareRepoDir(kSlug), {}, {"rev-parse", ref});
    return std::string(trimSpace(out.text));
  }

  // The options and the pool are borrowed, so the caller must keep both alive longer than the
  // Bench; run() declares them first.
  const Options& o_;
  db::Pool& pool_;
  fs::path root_;
  Context ctx_ = Context::background();
  // Declaration order matters from here on. Members are built top to bottom, each from ones above
  // it, and destroyed in reverse, so server_ goes before the intake and stores that its handler
  // uses.
  farmer::repos::Registry registry_;
  farmer::repos::BareRepos bare_;
  git::Git git_;
  farmer::changes::ChangeStore changes_;
  farmer::jobs::JobQueue jobs_;
  farmer::push::PushIntake intake_;
  http::Server server_;
  int64_t fakes_ = 0;
};

// Exits with 2 for bad flags, 1 when the setup or a measurement fails, and 0 otherwise.
int run(int argc, char** argv) {
  auto o = parse(argc, argv);
  if (!o) {
    std::fprintf(stderr, "bench_push: %s\n", o.error().message().c_str());
    return 2;
  }
  Context ctx = Context::background();
  auto db = bench::schemaDatabase(ctx);
  if (!db) {
    std::fprintf(stderr, "bench_push: %s\n", db.error().message().c_str());
    return 1;
  }
  auto scratch = bench::Scratch::make("push");
  if (!scratch) {
    std::fprintf(stderr, "%s\n", scratch.error().message().c_str());
    return 1;
  }
  const fs::path root = scratch->path();
  int code = 0;
  {
    // The block destroys the Bench, and its server with it, before the scratch directory and the
    // database it uses are released.
    Bench b(*o, (*db)->pool(), root / "git");
    auto t0 = Clock::now();
    Status s = b.setUp();
    if (s) {
      std::printf("repository: %d commits, built in %.1fs\n", o->commits,
                  std::chrono::duration<double>(Clock::now() - t0).count());
    }
    // Each measure() overwrites this. The --dirs run comes last, so the closing line prints its
    // ratio and not one from the sweep.
    double ratio = 0;
    for (int d : o->sweep) {
      if (!s) break;
      s = b.measure(d, ratio);
    }
    if (s) s = b.measure(o->dirs, ratio);
    if (!s) {
      std::fprintf(stderr, "bench_push: %s\n", s.error().message().c_str());
      code = 1;
    } else {
      std::printf("ratio=%.2f\n", ratio);
    }
  }
  return code;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
