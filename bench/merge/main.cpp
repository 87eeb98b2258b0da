// How long a squash merge takes: a green change of F changed files merged into a repository of
// 10,000 commits, with object storage on the test storage program (tests/fixtures/r2, objects in
// a directory); in the same run, the git and storage commands the merge runs (merge-tree,
// commit-tree, the bundle and its upload, update-ref) run alone on the same base and head. Then
// conflict detection: 100 open changes asked after the base branch moved, against the same
// merge-tree calls alone. Medians of the rounds. Fails on any error. Needs DATABASE_URL
// (scripts/bench starts a private cluster).
//   bench_merge [--files F] [--commits N] [--rounds R] [--changes C]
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
#include "base/subprocess.h"
#include "base/text.h"
#include "db/db.h"
#include "farmer/backups/bundles.h"
#include "farmer/backups/object_storage.h"
#include "farmer/changes/change_store.h"
#include "farmer/merge/conflicts.h"
#include "farmer/merge/merge.h"
#include "farmer/queries.h"
#include "farmer/repos/bare_repo.h"
#include "farmer/repos/registry.h"
#include "git/runner.h"
#include "log/log.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Serves as the repository's name and its slug, so the inserted row, the registry lookup and the
// bare directory all agree on one key.
constexpr std::string_view kSlug = "big";

struct Options {
  int files = 50;
  int commits = 10000;
  int rounds = 5;
  int changes = 100;
};

// Zero is refused along with negative counts: with no rounds, median() would index an empty
// vector.
Result<Options> parse(int argc, char** argv) {
  Options o;
  FlagSet fs("bench_merge");
  fs.intVar(&o.files, "files", "files the merged change edits");
  fs.intVar(&o.commits, "commits", "commits in the repository");
  fs.intVar(&o.rounds, "rounds", "merges measured");
  fs.intVar(&o.changes, "changes", "open changes asked for their conflicts");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) return fail(st.error());
  if (o.files <= 0 || o.commits <= 0 || o.rounds <= 0 || o.changes <= 0) {
    return fail("files, commits, rounds and changes must be positive");
  }
  return o;
}

// Takes a copy, so the caller's order is kept. For an even count it returns the upper of the two
// middle values: of 4 samples, index 2. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Holds one repository and the farmer's own merge parts wired around it. setUp() comes first; then
// round() and conflicts() may alternate, each adding to main and starting from wherever the last
// one left it. Members are built in declaration order and later ones take references to earlier
// ones, so reordering the fields can break construction.
class Bench {
 public:
  // The parameter root is moved from at once, so the later initializers must read root_, and root_
  // must stay declared ahead of them.
  Bench(const Options& o, db::Pool& pool, fs::path root)
      : o_(o),
        pool_(pool),
        root_(std::move(root)),
        bare_({.gitRoot = (root_ / "git").string()}),
        git_((root_ / "git").string(),
             [this](std::string_view slug) {
               // Looked up when git_ asks, not at construction, when the registry has not been
               // loaded yet. An unknown slug yields an empty branch name.
               farmer::repos::RepoPtr r = registry_.repoBySlug(slug);
               return r ? r->DefaultBranch : std::string();
             }),
        changes_(pool, git_),
        storage_({.program = KELVANE_SOURCE_DIR "/tests/fixtures/r2",
                  .settings = {"R2_ENDPOINT=" + (root_ / "r2").string(), "R2_BUCKET=bench",
                               "R2_ACCESS_KEY_ID=id", "R2_SECRET_ACCESS_KEY=secret"},
                  .passed = farmer::backups::passedEnvironment()}),
        bundles_(git_, storage_, "bench.local"),
        merger_({.db = pool,
                 .registry = registry_,
                 .git = git_,
                 .changes = changes_,
                 .bundles = bundles_}),
        conflicts_(git_) {}

  // Order matters: the row must exist before reloadRepos reads the table, and the bare repository
  // before fast-import runs in it.
  Status setUp() {
    fs::create_directories(root_ / "r2");
    auto r =
        pool_.query(ctx_, "INSERT INTO repo (owner, name, slug) VALUES ('acme', $1, $1)", {kSlug});
    if (!r) return fail("registering", r.error());
    farmer::repos::RepoConfig cfg{
        std::string(kSlug), "acme", std::string(kSlug), "main", "form", "r2"};
    if (auto s = bare_.createBareRepo(ctx_, cfg); !s) return s;
    if (auto s = registry_.reloadRepos(ctx_, pool_); !s) return s;

    std::string stream;
    for (int i = 0; i < o_.commits; i++) {
      // Marks start at 1, so commit i has mark i + 1 and its parent is mark i. Commit 0 has no
      // "from" line and becomes the root; commit 1 is mark 2 with parent mark 1.
      stream += fmt::format("commit refs/heads/main\nmark :{}\n", i + 1);
      stream += fmt::format("committer B <b@x> {} +0000\n", 1600000000 + i);
      data(stream, fmt::format("commit {}", i));
      if (i > 0) stream += fmt::format("from :{}\n", i);
      if (i == 0) {
        // The first commit creates enough sources for both measurements: round() edits the first
        // `files` of them, conflicts() the first `changes`. With the defaults that is f0000 to
        // f0099.
        for (int f = 0; f < std::max(o_.files, o_.changes); f++) {
          stream += fmt::format("M 100644 inline src/f{:04d}.txt\n", f);
          data(stream, "0\n");
        }
      }
      // History files are reused every 500 commits (commit 500 rewrites h000), so the tree stays
      // small while the history grows. The content is i, so each commit really changes something.
      stream += fmt::format("M 100644 inline history/h{:03d}.txt\n", i % 500);
      data(stream, fmt::format("{}\n", i));
    }
    return fastImport(stream);
  }

  // One merge of a change editing files files: ours, and the same commands alone.
  Status round(double& ours, double& alone) {
    auto change = changes_.createChange(ctx_, kSlug, std::nullopt);
    if (!change) return fail(change.error());
    // Read before the merge, so that the commands run alone later start from the same commit even
    // though main may have moved by then.
    const std::string base = tip("refs/heads/main");
    std::string stream = fmt::format(
        "commit refs/heads/{}\ncommitter B <b@x> 1700000000 +0000\ndata 16\nEdit the sources\n"
        "from {}\n",
        change->Branch, base);
    for (int f = 0; f < o_.files; f++) {
      stream += fmt::format("M 100644 inline src/f{:04d}.txt\n", f);
      // The branch name in the content keeps this edit different from what an earlier round left
      // in the same files.
      data(stream, fmt::format("{} {}\n", change->Branch, f));
    }
    if (auto s = fastImport(stream); !s) return s;
    const std::string head = tip("refs/heads/" + change->Branch);
    // fast-import writes the ref directly, so the store has to be told the new head separately.
    auto moved = changes_.setChangeHead(ctx_, kSlug, change->Branch, head);
    if (!moved) return fail(moved.error());
    auto green = pool_.query(ctx_, farmer::sql("upsert_check_expectation"), {kSlug, head, 0});
    if (!green) return fail(green.error());
    auto titled = changes_.updateChange(ctx_, kSlug, change->Num, {.Title = "Edit the sources"});
    // An empty result counts as a failure too, because the merge below dereferences the updated
    // change.
    if (!titled || !*titled) return fail("titling the change");

    // Timing starts only now: creating, importing and titling the change are not part of the
    // merge's figure.
    auto t0 = Clock::now();
    auto merged = merger_.mergeChange(ctx_, **titled, std::nullopt);
    ours = Ms(Clock::now() - t0).count();
    if (!merged) return fail(merged.error());

    // The same commands alone, on the same base and head (the base branch left where it is).
    const std::string dir = bare_.bareRepoDir(kSlug);
    const std::string bundle = (root_ / "alone.bundle").string();
    t0 = Clock::now();
    // On a clean merge this prints just the tree's id, which commit-tree takes next. A conflict
    // exits non-zero and ends the round.
    git::Output tree = git::gitDir(ctx_, dir, {}, {"merge-tree", "--write-tree", base, head});
    if (!tree.ok()) return fail(tree.status.error());
    // Base is the only parent, which makes this a squash: head's commits stay out of the history.
    // The identity comes from the environment, so no git configuration is needed.
    git::Output commit = git::gitDir(ctx_, dir,
                                     {"GIT_AUTHOR_NAME=B", "GIT_AUTHOR_EMAIL=b@x",
                                      "GIT_COMMITTER_NAME=K", "GIT_COMMITTER_EMAIL=k@x"},
                                     {"commit-tree", std::string(trimSpace(tree.text)), "-p", base},
                                     "Edit the sources\n");
    if (!commit.ok()) return fail(commit.status.error());
    const std::string made(trimSpace(commit.text));
    // A bundle has to name a ref, so a temporary one points at the new commit and is deleted
    // afterwards. "^base" leaves out everything reachable from base, so the bundle carries only
    // what the squash added.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"update-ref", "refs/bench/bundle", made},
             {"bundle", "create", "-q", bundle, "refs/bench/bundle", "^" + base},
             {"update-ref", "-d", "refs/bench/bundle"}}) {
      git::Output out = git::gitDir(ctx_, dir, {}, args);
      if (!out.ok()) return fail(out.status.error());
    }
    auto put = storage_.put(ctx_, bundle, "alone/" + made + ".bundle");
    if (!put.status) return fail(put.status.error());
    // Takes the place of moving the base branch: the same kind of ref write, but on a private ref
    // that the next round overwrites.
    git::Output ref = git::gitDir(ctx_, dir, {}, {"update-ref", "refs/bench/base", made});
    if (!ref.ok()) return fail(ref.status.error());
    // The clock stops before the local bundle is removed, so the clean-up is not counted.
    alone = Ms(Clock::now() - t0).count();
    fs::remove(bundle);
    return {};
  }

  // Open changes each editing one file; the base branch then edits every other one of them.
  // Ours: every change asked once; alone: the same merge-tree calls.
  Status conflicts(double& ours, double& alone) {
    // Read afresh, since round() has merged since the last call. The open changes and main's own
    // move all fork from this commit.
    const std::string base = tip("refs/heads/main");
    // Makes main's new text differ each time. If it wrote "ours 1" again to a file already holding
    // "ours 1", main's side would show no edit there and the merge would be clean instead of
    // conflicting.
    moves_++;
    std::vector<core::Change> open;
    std::string stream;
    for (int i = 0; i < o_.changes; i++) {
      auto c = changes_.createChange(ctx_, kSlug, std::nullopt);
      if (!c) return fail(c.error());
      stream += fmt::format(
          "commit refs/heads/{}\ncommitter B <b@x> 1700000000 +0000\ndata 4\nedit\nfrom {}\n"
          "M 100644 inline src/f{:04d}.txt\n",
          c->Branch, base, i);
      data(stream, "theirs\n");
      open.push_back(*c);
    }
    stream += fmt::format(
        "commit refs/heads/main\ncommitter B <b@x> 1700000001 +0000\ndata 4\nmove\nfrom {}\n",
        base);
    // Even-numbered files are now edited on both sides of the fork, so those changes conflict; odd
    // ones merge cleanly.
    for (int i = 0; i < o_.changes; i += 2) {
      stream += fmt::format("M 100644 inline src/f{:04d}.txt\n", i);
      data(stream, fmt::format("ours {}\n", moves_));
    }
    if (auto s = fastImport(stream); !s) return s;
    for (auto& c : open) {
      // The copies in `open` date from before the import, so head and status are filled in here
      // for changeConflicts; the store gets the head through setChangeHead.
      c.Head = tip("refs/heads/" + c.Branch);
      auto moved = changes_.setChangeHead(ctx_, kSlug, c.Branch, c.Head);
      if (!moved) return fail(moved.error());
      c.Status = std::string(core::kChangeInProgress);
    }
    const std::string moved = tip("refs/heads/main");

    auto t0 = Clock::now();
    int conflicted = 0;
    for (const auto& c : open) {
      auto r = conflicts_.changeConflicts(ctx_, c);
      if (!r) return fail(r.error());
      if (*r) conflicted++;
    }
    ours = Ms(Clock::now() - t0).count();
    // Guards the timing against a wrong answer. The loop above hits indexes 0, 2, 4 and so on, so
    // the count is rounded up: 50 of 100 changes, 3 of 5.
    if (conflicted != (o_.changes + 1) / 2) {
      return fail(fmt::format("{} changes conflict, not {}", conflicted, (o_.changes + 1) / 2));
    }
    const std::string dir = bare_.bareRepoDir(kSlug);
    t0 = Clock::now();
    for (const auto& c : open) {
      git::Output out =
          git::gitDir(ctx_, dir, {}, {"merge-tree", "--write-tree", "--name-only", moved, c.Head});
      // merge-tree exits 1 when it finds conflicts, which half of these calls should; other
      // failures are real errors.
      if (!out.ok() && exitCodeOf(out.status.error()) != 1) return fail(out.status.error());
    }
    alone = Ms(Clock::now() - t0).count();
    // Closed again, so that the next round's changes are the only open ones.
    auto closed = pool_.query(
        ctx_, "UPDATE change SET status = 'closed' WHERE repo = $1 AND status = 'in progress'",
        {kSlug});
    if (!closed) return fail(closed.error());
    return {};
  }

 private:
  // Writes fast-import's counted form: the byte length, then exactly that many bytes, so the
  // content may hold newlines. "0\n" becomes "data 2", then "0" and its newline, then the optional
  // closing newline.
  static void data(std::string& stream, std::string_view d) {
    stream += fmt::format("data {}\n", d.size());
    stream += d;
    stream += '\n';
  }
  // Feeds the whole stream to one process. Without --force, fast-import refuses to move a branch
  // to a commit that does not descend from its tip, so additions to main must start from that tip.
  Status fastImport(const std::string& stream) {
    ProcessResult imp =
        runProcess(ctx_, {.argv = {"git", "-C", bare_.bareRepoDir(kSlug), "fast-import", "--quiet"},
                          .stdinData = stream});
    if (!imp.ok()) return fail("fast-import", Error(imp.err));
    return {};
  }
  // The trailing newline is trimmed because the id goes into stream lines and command arguments.
  std::string tip(const std::string& ref) {
    git::Output out = git::gitDir(ctx_, bare_.bareRepoDir(kSlug), {}, {"rev-parse", ref});
    return std::string(trimSpace(out.text));
  }

  // A reference: the caller's options must outlive the Bench.
  const Options& o_;
  db::Pool& pool_;
  fs::path root_;
  Context ctx_ = Context::background();
  farmer::repos::Registry registry_;
  farmer::repos::BareRepos bare_;
  git::Git git_;
  farmer::changes::ChangeStore changes_;
  farmer::backups::ObjectStorage storage_;
  farmer::backups::Bundles bundles_;
  farmer::merge::Merger merger_;
  farmer::merge::Conflicts conflicts_;
  // Number of conflicts() calls so far; it goes into the text main writes.
  int moves_ = 0;
};

// Exits with 2 for bad flags, 1 for a failed set-up or round, and 0 once the figures are printed.
int run(int argc, char** argv) {
  auto o = parse(argc, argv);
  if (!o) {
    std::fprintf(stderr, "bench_merge: %s\n", o.error().message().c_str());
    return 2;
  }
  Context ctx = Context::background();
  auto db = bench::schemaDatabase(ctx);
  if (!db) {
    std::fprintf(stderr, "bench_merge: %s\n", db.error().message().c_str());
    return 1;
  }
  auto scratch = bench::Scratch::make("merge");
  if (!scratch) {
    std::fprintf(stderr, "%s\n", scratch.error().message().c_str());
    return 1;
  }
  const fs::path root = scratch->path();
  int code = 0;
  {
    Bench b(*o, (*db)->pool(), root);
    auto t0 = Clock::now();
    Status s = b.setUp();
    if (s) {
      std::printf("repository: %d commits, built in %.1fs\n", o->commits,
                  std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::vector<double> ours, alone, cOurs, cAlone;
    // One round more than asked: --rounds 5 runs 6 and keeps 5 samples. s carries the first
    // failure out of the loop, set-up included, so nothing runs after an error.
    for (int r = 0; s && r < o->rounds + 1; r++) {
      double a = 0, b2 = 0, c = 0, d = 0;
      s = b.round(a, b2);
      if (s) s = b.conflicts(c, d);
      if (!s || r == 0) continue;  // the first round warms up
      ours.push_back(a);
      alone.push_back(b2);
      cOurs.push_back(c);
      cAlone.push_back(d);
    }
    if (!s) {
      std::fprintf(stderr, "bench_merge: %s\n", s.error().message().c_str());
      code = 1;
    } else {
      // Each ratio divides two medians taken separately, not round by round. A merge of 120 ms
      // against 100 ms for the commands prints ratio=1.20, the farmer's own share being the part
      // above 1.
      double m = median(ours), g = median(alone), c = median(cOurs), d = median(cAlone);
      std::printf("files=%d merge_ms=%.1f commands_alone_ms=%.1f\n", o->files, m, g);
      std::printf("changes=%d conflicts_ms=%.1f merge_tree_alone_ms=%.1f\n", o->changes, c, d);
      std::printf("ratio=%.2f conflicts_ratio=%.2f\n", m / g, c / d);
    }
  }
  return code;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
