// Full bundles and restore rehearsals of many repositories against a local S3-compatible
// server (s3rver) through the shipped storage program, each against the same work done by
// hand in the same run: `git bundle create` plus a plain upload of the bytes with curl, and a
// download with curl plus clone, fsck and show-ref.
//   bench_backup [--repos 20] [--commits 10000] [--rounds 2]
// The last line reads "ratio=<full bundles / by hand> rehearsal_ratio=<rehearsals / by hand>".
#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../common/database.h"
#include "../common/flags.h"
#include "../common/scratch.h"
#include "base/subprocess.h"
#include "farmer/backups/full_bundles.h"
#include "farmer/backups/object_storage.h"
#include "farmer/backups/rehearsals.h"
#include "farmer/repos/registry.h"
#include "git/git.h"
#include "log/log.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Full bundles, rehearsals and the listing that checks the bundles all take this one value, so the
// listing looks under the host the bundles were stored for.
constexpr std::string_view kHost = "bench.test";
// s3rver creates this bucket at startup, the storage program gets it as R2_BUCKET, and the by-hand
// URLs carry it as the first part of their path.
constexpr std::string_view kBucket = "bench";

struct Options {
  int repos = 20;
  int commits = 10000;
  int rounds = 2;
};

// Zero or negative counts are refused here. At least one round must run, or the best times in
// run() would keep their starting maximum and the ratios would mean nothing.
Result<Options> parse(int argc, char** argv) {
  Options o;
  FlagSet fs("bench_backup");
  fs.intVar(&o.repos, "repos", "repositories to back up");
  fs.intVar(&o.commits, "commits", "commits in each repository");
  fs.intVar(&o.rounds, "rounds", "measurements of each figure; the fastest counts");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) return fail(st.error());
  if (o.repos < 1 || o.commits < 1 || o.rounds < 1) return fail("counts must be positive");
  return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// s3rver on a free loopback port, its data under dir.
class Server {
 public:
  // Forks s3rver with its output sent to a log file, then polls that log until the listening line
  // shows up. An early end of the child is reported with the text of the log.
  Status start(const fs::path& dir) {
    const fs::path log = dir / "s3rver.log";
    const std::string data = (dir / "data").string();
    const std::string bucket(kBucket);
    pid_ = ::fork();
    // The child makes itself leader of a new process group, so that the destructor can signal it
    // together with anything it starts. It exits with 127 if the log can't be opened or the exec
    // fails.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (std::freopen(log.c_str(), "w", stdout) == nullptr) ::_exit(127);
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      ::setenv("NODE_OPTIONS", "--openssl-legacy-provider", 1);
      ::execl(KELVANE_S3RVER, KELVANE_S3RVER, "-d", data.c_str(), "-a", "127.0.0.1", "-p", "0",
              "-s", "--configure-bucket", bucket.c_str(), nullptr);
      ::_exit(127);
    }
    // The server is started with port 0, so the system picks a free port and the log is the one
    // place to learn its number.
    static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    // 1200 tries with a 50 ms sleep after each give about 60 seconds.
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      std::smatch m;
      if (std::regex_search(text, m, listening)) {
        endpoint_ = "http://127.0.0.1:" + m[1].str();
        return {};
      }
      // With WNOHANG, waitpid returns the child's pid only once it has ended, and this call also
      // reaps it. Resetting pid_ keeps the destructor from signalling a number the system may
      // since have given to another process.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return fail("s3rver ended: " + text);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("s3rver did not listen within a minute");
  }
  // The negative pid sends the signal to the whole process group, and the waitpid afterwards
  // leaves no zombie. The check skips a server that was never started or was already reaped.
  ~Server() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  pid_t pid_ = -1;
  std::string endpoint_;
};

// Runs a command and turns a failure into an error that carries its stderr. The message names the
// first two words of argv, so callers must pass at least two. The output is handed over only on
// success.
Status must(const Context& ctx, std::vector<std::string> argv, std::string* out = nullptr) {
  ProcessResult r = runProcess(ctx, {.argv = argv});
  if (!r.ok()) return fail(fmt::format("{}: {}", argv[0] + " " + argv[1], r.err), r.status.error());
  if (out) *out = std::move(r.out);
  return {};
}

class Bench {
 public:
  Bench(const Options& o, db::Querier& db, fs::path tmp)
      : o_(o), db_(db), tmp_(std::move(tmp)), root_(tmp_ / "git"), git_(root_.string()) {}

  // Starts the server, builds the repositories, then creates the objects under test. The server
  // has to come first because the storage settings need its endpoint.
  Status setUp() {
    fs::create_directories(root_);
    fs::create_directories(tmp_ / "s3");
    if (auto st = server_.start(tmp_ / "s3"); !st) return st;
    std::vector<farmer::repos::RepoConfig> repos;
    for (int r = 0; r < o_.repos; ++r) {
      const std::string slug = fmt::format("repo{:02d}", r);
      const std::string dir = git_.bareRepoDir(slug);
      if (auto st = must(ctx_, {"git", "init", "-q", "--bare", "-b", "main", dir}); !st) return st;
      std::string stream;
      for (int i = 0; i < o_.commits; ++i) {
        std::string msg = fmt::format("{} commit {}", slug, i);
        std::string file = fmt::format("{}: {}\n", slug, i);
        // Marks start at 1 because fast-import reserves 0. Commit i gets mark i + 1, so its parent
        // is mark i: for i = 1 the stream says "mark :2" and "from :1". The first commit has no
        // "from" line and becomes the root.
        stream += fmt::format("commit refs/heads/main\nmark :{}\n", i + 1);
        stream += fmt::format("committer B <b@x> {} +0000\n", 1600000000 + i);
        stream += fmt::format("data {}\n{}\n", msg.size(), msg);
        if (i > 0) stream += fmt::format("from :{}\n", i);
        // The file number wraps at 200, so commit 200 rewrites f000.txt instead of adding a file.
        // With 10000 commits the tree holds 200 files, each written 50 times.
        stream += fmt::format("M 100644 inline src/f{:03d}.txt\ndata {}\n{}\n", i % 200,
                              file.size(), file);
      }
      ProcessResult imp = runProcess(
          ctx_, {.argv = {"git", "-C", dir, "fast-import", "--quiet"}, .stdinData = stream});
      if (!imp.ok()) return fail("fast-import", Error(imp.err));
      // Gathers the objects into one pack and drops the packs this makes redundant, so both ways
      // of bundling read the same compact repository.
      if (auto st = must(ctx_, {"git", "-C", dir, "repack", "-adq"}); !st) return st;
      repos.push_back({slug, "acme", slug, "main", "form", "r2"});
    }
    registry_.replace(std::move(repos));
    storage_ = std::make_unique<farmer::backups::ObjectStorage>(farmer::backups::StorageOptions{
        .program = KELVANE_R2,
        .settings = {"R2_ENDPOINT=" + server_.endpoint(), "R2_BUCKET=" + std::string(kBucket),
                     "R2_ACCESS_KEY_ID=S3RVER", "R2_SECRET_ACCESS_KEY=S3RVER"},
        .passed = farmer::backups::passedEnvironment()});
    full_ = std::make_unique<farmer::backups::FullBundles>(
        git_, *storage_, registry_,
        farmer::backups::FullBundles::Options{.host = std::string(kHost)});
    rehearsals_ = std::make_unique<farmer::backups::Rehearsals>(
        db_, git_, *storage_, registry_,
        farmer::backups::Rehearsals::Options{.host = std::string(kHost)});
    return {};
  }

  // Every repo bundled and uploaded by hand; its time.
  Result<Clock::duration> byHandBundles() {
    auto t0 = Clock::now();
    for (const auto& repo : registry_.allRepos()) {
      // One file name serves every repository in turn, which is why it is removed after each
      // upload.
      const std::string file = (tmp_ / "hand.bundle").string();
      if (auto st = must(ctx_, {"git", "-C", git_.bareRepoDir(repo->Slug), "bundle", "create", "-q",
                                file, "--all", "HEAD"});
          !st) {
        return fail(st.error());
      }
      // The -f flag makes curl exit with an error on an HTTP error status; without it a refused
      // upload would count as done. Later rounds put to the same URL again.
      if (auto st = must(ctx_, {"curl", "-sSf", "-X", "PUT", "--data-binary", "@" + file,
                                objectURL(repo->Slug)});
          !st) {
        return fail(st.error());
      }
      fs::remove(file);
    }
    return Clock::now() - t0;
  }

  // fullBundles() is called without looking at a result, so success is judged by listing the
  // storage afterwards: a repository with nothing under its prefix fails the run. The clock stops
  // before the listing, which keeps the check out of the figure.
  Result<Clock::duration> fullBundles() {
    auto t0 = Clock::now();
    full_->fullBundles(ctx_);
    auto took = Clock::now() - t0;
    for (const auto& repo : registry_.allRepos()) {
      farmer::backups::StorageRun ls =
          storage_->ls(ctx_, farmer::backups::fullBundlePrefix(kHost, repo->Slug));
      if (!ls.status || ls.output.empty()) return fail("no full bundle of " + repo->Slug);
    }
    return took;
  }

  // The same restore by hand: download, clone, fsck, both show-refs.
  Result<Clock::duration> byHandRehearsals() {
    // Downloads what byHandBundles() uploaded, so that has to run first.
    auto t0 = Clock::now();
    for (const auto& repo : registry_.allRepos()) {
      const fs::path dir = tmp_ / "hand-restore";
      fs::create_directories(dir);
      const std::string bundle = (dir / "repo.bundle").string();
      const std::string clone = (dir / "repo").string();
      std::string a, b;
      // The order matters: the clone reads the downloaded bundle, and fsck checks the clone.
      for (auto argv : std::vector<std::vector<std::string>>{
               {"curl", "-sSf", "-o", bundle, objectURL(repo->Slug)},
               {"git", "clone", "-q", "--mirror", bundle, clone},
               {"git", "-C", clone, "fsck", "--no-dangling"}}) {
        if (auto st = must(ctx_, argv); !st) return fail(st.error());
      }
      if (auto st = must(ctx_, {"git", "-C", clone, "show-ref"}, &a); !st) return fail(st.error());
      if (auto st = must(ctx_, {"git", "-C", git_.bareRepoDir(repo->Slug), "show-ref"}, &b); !st) {
        return fail(st.error());
      }
      // show-ref prints each ref with its object id, so equal text means the same refs pointing at
      // the same objects.
      if (a != b) return fail("the hand restore of " + repo->Slug + " differs");
      // The next repository uses the same paths, and git refuses to clone into a directory that
      // isn't empty.
      fs::remove_all(dir);
    }
    return Clock::now() - t0;
  }

  // As with the full bundles, the time is taken first and the outcome read afterwards, here from
  // the recorded rows. Any row whose detail is not kRestoredSame fails the run.
  Result<Clock::duration> rehearsals() {
    auto t0 = Clock::now();
    rehearsals_->rehearse(ctx_);
    auto took = Clock::now() - t0;
    auto rows = rehearsals_->backupRows(ctx_);
    if (!rows) return fail(rows.error());
    for (const auto& r : *rows) {
      if (r.Detail != farmer::backups::kRestoredSame) {
        return fail(fmt::format("rehearsal of {}: {}", r.Repo, r.Detail));
      }
    }
    return took;
  }

 private:
  std::string objectURL(const std::string& slug) {
    return fmt::format("{}/{}/by-hand/{}.bundle", server_.endpoint(), kBucket, slug);
  }

  const Options& o_;
  db::Querier& db_;
  Context ctx_ = Context::background();
  // Members are built in the order declared here: root_ is derived from tmp_, and git_ from root_,
  // so these lines can't be swapped.
  fs::path tmp_, root_;
  git::Git git_;
  // Declared ahead of the storage, bundle and rehearsal objects, so it is destroyed after them and
  // s3rver stays up for as long as they exist.
  Server server_;
  farmer::repos::Registry registry_;
  std::unique_ptr<farmer::backups::ObjectStorage> storage_;
  std::unique_ptr<farmer::backups::FullBundles> full_;
  std::unique_ptr<farmer::backups::Rehearsals> rehearsals_;
};

// Returns 2 for bad flags and 1 for a failure during setup or measurement.
int run(int argc, char** argv) {
  auto o = parse(argc, argv);
  if (!o) {
    std::fprintf(stderr, "bench_backup: %s\n", o.error().message().c_str());
    return 2;
  }
  Context ctx = Context::background();
  auto db = bench::schemaDatabase(ctx);
  if (!db) {
    std::fprintf(stderr, "bench_backup: %s\n", db.error().message().c_str());
    return 1;
  }
  auto scratch = bench::Scratch::make("backup");
  if (!scratch) {
    std::fprintf(stderr, "%s\n", scratch.error().message().c_str());
    return 1;
  }
  const fs::path tmp = scratch->path();
  int code = 0;
  {
    // Bench lives only inside this block, so s3rver is killed before the scratch directory and the
    // database go out of scope.
    Bench b(*o, (*db)->pool(), tmp);
    auto t0 = Clock::now();
    Status s = b.setUp();
    if (s) {
      std::printf("repositories: %d of %d commits, built in %.1fs\n", o->repos, o->commits,
                  seconds(Clock::now() - t0));
    }
    // All four start at the largest duration, so the first round always replaces them.
    Clock::duration hand = Clock::duration::max(), ours = hand, handR = hand, oursR = hand;
    for (int r = 0; s && r < o->rounds; ++r) {
      auto h = b.byHandBundles();
      // Each step runs only if the one before succeeded; otherwise the error is passed along.
      // Testing rr alone therefore covers all four, and the other three hold values whenever rr
      // does.
      auto f = h ? b.fullBundles() : h;
      auto hr = f ? b.byHandRehearsals() : f;
      auto rr = hr ? b.rehearsals() : hr;
      if (!rr) {
        s = fail(rr.error());
        break;
      }
      std::printf(
          "round %d: full bundles %.2fs (by hand %.2fs), rehearsals %.2fs (by hand %.2fs)\n", r + 1,
          seconds(*f), seconds(*h), seconds(*rr), seconds(*hr));
      std::fflush(stdout);
      // Each figure keeps its own fastest round, so the two sides of a ratio may come from
      // different rounds. With bundles at 12 s and 11 s against 10 s and 10.5 s by hand, the ratio
      // is 11 / 10 = 1.10.
      hand = std::min(hand, *h);
      ours = std::min(ours, *f);
      handR = std::min(handR, *hr);
      oursR = std::min(oursR, *rr);
    }
    if (!s) {
      std::fprintf(stderr, "bench_backup: %s\n", s.error().message().c_str());
      code = 1;
    } else {
      std::printf("ratio=%.2f rehearsal_ratio=%.2f\n", seconds(ours) / seconds(hand),
                  seconds(oursR) / seconds(handR));
    }
  }
  return code;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
