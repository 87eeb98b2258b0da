// What the change page costs the farmer: the page of a change with F changed files (L added
// lines in all), C checks, M comments and S services, served over one keep-alive loopback
// connection, p50 over R requests; in the same run, the reads the page makes (the change, its
// comments, its checks, its commits, its services, its conflicts and its diff: the same queries
// and git commands) run alone without rendering, p50 over R rounds. Needs DATABASE_URL
// (scripts/bench starts a private cluster).
//   bench_changepage [--files F] [--lines L] [--checks C] [--comments M] [--services S]
//                    [--requests R]
// The last line reads "page_ms=X reads_ms=Y ratio=Z".
#include <fcntl.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/database.h"
#include "../common/flags.h"
#include "../common/measure.h"
#include "../common/scratch.h"
#include "base/flags.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "farmer/changes/change_store.h"
#include "farmer/changes/comments.h"
#include "farmer/deploys/deploys.h"
#include "farmer/jobs/runs_read.h"
#include "farmer/merge/conflicts.h"
#include "farmer/pages/change_page.h"
#include "farmer/queries.h"
#include "farmer/repos/bare_repo.h"
#include "farmer/repos/registry.h"
#include "git/diff.h"
#include "git/runner.h"
#include "http/router.h"
#include "http/server.h"
#include "http/testing.h"
#include "log/log.h"

namespace kelvane::farmer {
// Declared here by hand; run() parses the page's views out of these files.
const EmbedFS& webFiles();
}

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::string_view kSlug = "big";

// The defaults give 2000 / 50 = 40 added lines in each file.
struct Options {
  int files = 50;
  int lines = 2000;
  int checks = 20;
  int comments = 30;
  int services = 3;
  int requests = 50;
};

// Appends a fast-import data block. The header gives the exact byte count, so the content may hold
// newlines of its own; the newline added after it is not part of the content.
void data(std::string& stream, std::string_view d) {
  stream += fmt::format("data {}\n", d.size());
  stream += d;
  stream += '\n';
}

// Owns the repository, the stores and the one change being measured. setUp() must succeed before
// anything else is called. git_ holds a callback that captures this object, so a Bench must stay
// where it was built.
class Bench {
 public:
  Bench(const Options& o, db::Pool& pool, fs::path root)
      : o_(o),
        pool_(pool),
        root_(std::move(root)),
        bare_({.gitRoot = (root_ / "git").string()}),
        git_((root_ / "git").string(),
             [this](std::string_view slug) {
               // The registry is still empty when this callback is created. It is searched at each
               // call, so it finds the repository once setUp() has loaded it, and gives an empty
               // name for an unknown slug.
               farmer::repos::RepoPtr r = registry_.repoBySlug(slug);
               return r ? r->DefaultBranch : std::string();
             }),
        changes_(pool, git_),
        comments_(pool, git_),
        conflicts_(git_) {}

  // Builds the data in order of dependence: the repository and its main branch, the change and its
  // commits, then the checks, comments and deploys that refer to those commits.
  Status setUp() {
    auto r =
        pool_.query(ctx_, "INSERT INTO repo (owner, name, slug) VALUES ('acme', $1, $1)", {kSlug});
    if (!r) return fail("registering", r.error());
    farmer::repos::RepoConfig cfg{
        std::string(kSlug), "acme", std::string(kSlug), "main", "form", "r2"};
    if (auto s = bare_.createBareRepo(ctx_, cfg); !s) return s;
    // Loads the registry from the database, so the row inserted above must already be there.
    if (auto s = registry_.reloadRepos(ctx_, pool_); !s) return s;
    // main gets a single commit holding only a README. The change never touches that file, so the
    // diff consists of the generated sources alone.
    std::string stream = "commit refs/heads/main\nmark :1\ncommitter B <b@x> 1600000000 +0000\n";
    data(stream, "base");
    stream += "M 100644 inline README\n";
    data(stream, "base\n");
    if (auto s = fastImport(stream); !s) return s;

    auto change = changes_.createChange(ctx_, kSlug, std::nullopt);
    if (!change) return fail(change.error());
    // The commits below go to the branch named in this record, so the change has to be created
    // before them.
    change_ = *change;
    // Five commits, the last four each touching a few of the files again.
    int perFile = o_.lines / o_.files;
    std::string parent = tip("refs/heads/main");
    for (int c = 0; c < 5; c++) {
      stream = fmt::format("commit refs/heads/{}\ncommitter B <b@x> {} +0000\n", change_.Branch,
                           1700000000 + c);
      data(stream, fmt::format("step {}", c));
      // Each commit is imported by its own git process, and marks don't carry over from one to the
      // next, so the parent is named by its commit id.
      stream += fmt::format("from {}\n", parent);
      for (int f = 0; f < o_.files; f++) {
        // Commit 0 writes every file; commit c from 1 to 4 rewrites those with f % 5 == c. With 50
        // files, commit 1 touches 1, 6, 11 and so on up to 46, ten in all, and files whose number
        // divides by 5 are written just once.
        if (c > 0 && f % 5 != c) continue;
        std::string text;
        // A rewrite keeps the number of lines and changes only the step at their ends, so the diff
        // against main still shows perFile added lines per file. That quotient is rounded down:
        // 2000 lines over 30 files give 66 each, 1980 in all.
        for (int l = 0; l < perFile; l++) {
          text +=
              fmt::format("func f{}_{}(x int) int {{ return x + {} }} // step {}\n", f, l, l, c);
        }
        // The files are spread over up to seven directories. The file number alone keeps the names
        // distinct.
        stream += fmt::format("M 100644 inline src/pkg{}/file{:03d}.go\n", f % 7, f);
        data(stream, text);
      }
      if (auto s = fastImport(stream); !s) return s;
      parent = tip("refs/heads/" + change_.Branch);
    }
    head_ = parent;
    // The import moved only the branch in git; this call records the new head for the change.
    auto moved = changes_.setChangeHead(ctx_, kSlug, change_.Branch, head_);
    if (!moved) return fail(moved.error());

    std::vector<std::string> names;
    for (int i = 0; i < o_.checks; i++) names.push_back(fmt::format("check{:02d}", i));
    auto runs = pool_.query(ctx_, farmer::sql("insert_runs"),
                            {kSlug, head_, "/", db::Param::textArray(names)});
    if (!runs) return fail("runs", runs.error());
    std::vector<std::string> got;
    std::vector<int64_t> ids;
    // Names and ids are collected from the same rows, so entry i of one list belongs to entry i of
    // the other when both go to insert_jobs.
    for (const auto& row : *runs) {
      got.push_back(row.text(0));
      ids.push_back(row.int64(1));
    }
    auto jobs =
        pool_.query(ctx_, farmer::sql("insert_jobs"),
                    {kSlug, head_, "/", db::Param::textArray(got), db::Param::int64Array(ids)});
    if (!jobs) return fail("jobs", jobs.error());
    for (size_t i = 0; i < got.size(); i++) {
      if (i % 4 == 3) continue;  // a quarter stay queued
      // With 20 checks, 3, 7, 11, 15 and 19 are skipped. Of the rest, 0, 5 and 10 fail and twelve
      // succeed, so the page has to show all three states.
      auto done = pool_.query(ctx_, farmer::sql("finalize_job"),
                              {kSlug, head_, "/", got[i], i % 5 == 0 ? "failure" : "success", "",
                               int64_t{1234}, db::Param::bytes("output\n")});
      if (!done) return fail("finishing", done.error());
    }
    for (int i = 0; i < o_.comments; i++) {
      core::Comment c{.Author = "reviewer", .Body = fmt::format("comment {}\nwith two lines", i)};
      auto added = comments_.addComment(ctx_, kSlug, change_.Num, std::nullopt, head_, c);
      if (!added) return fail(added.error());
    }
    for (int i = 0; i < o_.services; i++) {
      auto s = pool_.query(ctx_, "INSERT INTO service (repo, name) VALUES ($1, $2)",
                           {kSlug, fmt::format("svc{}", i)});
      if (!s) return fail("service", s.error());
      // Every service is deployed at the tip of main, a commit that doesn't contain the change.
      core::Deploy d{.Repo = std::string(kSlug),
                     .Service = fmt::format("svc{}", i),
                     .SHA = tip("refs/heads/main"),
                     .Deployer = "bench"};
      auto dep = farmer::deploys::insertDeploy(ctx_, pool_, d);
      if (!dep) return fail(dep.error());
    }
    // The copy held so far was taken before the head moved, so it is read again. The result has
    // two layers: the lookup can fail, or it can succeed and find no change.
    auto found = changes_.findChange(ctx_, kSlug, change_.Num);
    if (!found || !*found) return fail("finding the change");
    change_ = **found;
    return {};
  }

  // The reads of one page, alone.
  Status reads() {
    // The change is looked up anew on every call, since that query is part of what is being timed.
    auto c = changes_.findChange(ctx_, kSlug, change_.Num);
    if (!c || !*c) return fail("findChange");
    core::Change change = **c;
    if (auto r = comments_.changeComments(ctx_, kSlug, change.Num, change.Head); !r) {
      return fail(r.error());
    }
    if (auto r = farmer::jobs::commitJobs(ctx_, pool_, kSlug, change.Head, 100); !r) {
      return fail(r.error());
    }
    if (auto r = git::changeCommits(ctx_, git_, change); !r) return fail(r.error());
    if (auto r = farmer::deploys::changeIsLive(ctx_, pool_, git_, change); !r) {
      return fail(r.error());
    }
    if (auto r = conflicts_.changeConflicts(ctx_, change); !r) return fail(r.error());
    // Three dots compare the head with its merge base with main, which here is the README commit.
    auto files = git::diffRange(ctx_, git_, kSlug, "refs/heads/main..." + change.Head);
    if (!files) return fail(files.error());
    // Every generated file is new on the branch, so the diff must list exactly as many as were
    // asked for. A shorter diff would make the reads look cheaper than they are.
    if (static_cast<int>(files->size()) != o_.files) return fail("unexpected diff size");
    return {};
  }

  // Hands the page the same pool, git object and stores that reads() uses, so both sides are
  // measured over the same data.
  farmer::pages::ChangePages::Reads pageReads() {
    return farmer::pages::ChangePages::farmerReads(pool_, git_, changes_, comments_, conflicts_);
  }
  const core::Change& change() const { return change_; }

 private:
  Status fastImport(const std::string& stream) {
    ProcessResult imp =
        runProcess(ctx_, {.argv = {"git", "-C", bare_.bareRepoDir(kSlug), "fast-import", "--quiet"},
                          .stdinData = stream});
    if (!imp.ok()) return fail("fast-import", Error(imp.err));
    return {};
  }
  // rev-parse ends its output with a newline, which has to go before the id is used in a stream or
  // a query.
  std::string tip(const std::string& ref) {
    git::Output out = git::gitDir(ctx_, bare_.bareRepoDir(kSlug), {}, {"rev-parse", ref});
    return std::string(trimSpace(out.text));
  }

  const Options& o_;
  db::Pool& pool_;
  fs::path root_;
  Context ctx_ = Context::background();
  // Declaration order is construction order: git_ must exist before the change, comment and
  // conflict objects that are built from it.
  farmer::repos::Registry registry_;
  farmer::repos::BareRepos bare_;
  git::Git git_;
  farmer::changes::ChangeStore changes_;
  farmer::changes::CommentStore comments_;
  farmer::merge::Conflicts conflicts_;
  core::Change change_;
  std::string head_;
};

int run(int argc, char** argv) {
  Options o;
  FlagSet flags("bench_changepage");
  flags.intVar(&o.files, "files", "changed files");
  flags.intVar(&o.lines, "lines", "added lines, spread over the files");
  flags.intVar(&o.checks, "checks", "checks on the head");
  flags.intVar(&o.comments, "comments", "comments");
  flags.intVar(&o.services, "services", "services of the repo");
  flags.intVar(&o.requests, "requests", "measured requests");
  // Fewer lines than files would round down to zero lines per file. Checks, comments and services
  // may be zero, as their loops then simply don't run.
  if (auto st = bench::parseFlags(flags, argc, argv);
      !st || o.files <= 0 || o.requests <= 0 || o.lines < o.files) {
    fmt::print(stderr, "bench_changepage: {}\n", st ? "bad sizes" : st.error().message());
    return 2;
  }
  Context ctx = Context::background();
  auto db = bench::schemaDatabase(ctx);
  if (!db) {
    fmt::print(stderr, "bench_changepage: {}\n", db.error().message());
    return 1;
  }
  auto scratch = bench::Scratch::make("page");
  if (!scratch) {
    std::fprintf(stderr, "%s\n", scratch.error().message().c_str());
    return 1;
  }
  const fs::path root = scratch->path();
  int code = 0;
  {
    Bench b(o, (*db)->pool(), root);
    Status s = b.setUp();
    auto views = farmer::render::Views::parse(farmer::webFiles(), "views", {});
    // An error from setUp() takes precedence; a failure to parse the views is reported only if the
    // setup went well.
    if (s && !views) s = fail(views.error());
    if (!s) {
      fmt::print(stderr, "bench_changepage: {}\n", s.error().message());
      code = 1;
    } else {
      // The handler below refers to this object, so it is declared before the router and the
      // server and outlives both.
      farmer::pages::ChangePages pages(**views, b.pageReads());
      http::Router router;
      router.handle("/change/",
                    [&pages](http::Request& q, http::Response& r) { pages.changeHandler(q, r); });
      http::Server server(router.handler());
      // Port 0 lets the system choose a free port, which server.port() then gives to the client.
      if (auto st = server.listen("127.0.0.1", 0); !st) return 1;
      server.start();
      auto conn = http::testing::Conn::dial(server.port());
      if (!conn) return 1;
      std::string req = "GET /change/" + b.change().ID + " HTTP/1.1\r\nHost: bench\r\n\r\n";
      std::vector<double> page, alone;
      size_t bytes = 0;
      // The first five rounds run in full and can still fail the benchmark, but their times are
      // dropped. With 50 requests the loop runs 55 times and keeps 50 samples of each kind.
      const int warmup = 5;
      for (int i = 0; i < warmup + o.requests && code == 0; i++) {
        // Taken in turn, so that both see the same machine.
        auto t0 = SteadyClock::now();
        // A failed send gives an empty answer, which is handled below like a failed read and
        // printed as status 0.
        auto answer = conn->send(req) ? conn->read(std::chrono::seconds(30)) : std::nullopt;
        auto t1 = SteadyClock::now();
        if (!answer || answer->status != 200) {
          fmt::print(stderr, "bench_changepage: page answered {}\n", answer ? answer->status : 0);
          code = 1;
          break;
        }
        bytes = answer->body.size();
        // A fresh reading, so that checking the answer falls into neither measurement.
        auto t2 = SteadyClock::now();
        if (auto st = b.reads(); !st) {
          fmt::print(stderr, "bench_changepage: {}\n", st.error().message());
          code = 1;
          break;
        }
        auto t3 = SteadyClock::now();
        if (i < warmup) continue;
        page.push_back(Ms(t1 - t0).count());
        alone.push_back(Ms(t3 - t2).count());
      }
      // The client's connection is dropped first, so it is no longer open when the server stops.
      conn.reset();
      server.stop();
      if (code == 0) {
        double p = bench::percentile(page, 50), a = bench::percentile(alone, 50);
        fmt::print("files={} lines={} checks={} comments={} services={} page_bytes={}\n", o.files,
                   o.lines, o.checks, o.comments, o.services, bytes);
        fmt::print("page p50={:.2f}ms p90={:.2f}ms; reads alone p50={:.2f}ms p90={:.2f}ms\n", p,
                   bench::percentile(page, 90), a, bench::percentile(alone, 90));
        // The ratio compares the two medians: a page at 12 ms over reads at 10 ms gives 1.20,
        // where the part above 1 is what rendering and serving add.
        fmt::print("page_ms={:.2f} reads_ms={:.2f} ratio={:.2f}\n", p, a, p / a);
      }
    }
  }
  return code;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
