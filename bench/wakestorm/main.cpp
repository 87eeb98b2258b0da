// What one wake costs when many change pages are open: P open pages (spread over C changes,
// each with a few checks, comments and files), each simulated as the page script's fragment
// requests with the ETags of its last pass, over its own keep-alive connection; then one push
// moves the head of an unrelated change and every page refetches all of its regions at once
// (the script's 150 ms wait left out). Measured: the time from the push until every page's
// refetch is answered, and the farmer's CPU seconds for it (the process's CPU less the clients'
// own thread CPU), per fragment answered unchanged. Needs DATABASE_URL (scripts/bench starts a
// private cluster).
//   bench_wakestorm [--pages P] [--changes C] [--rounds R]
// The last line reads "answered_ms=X farmer_cpu_s=Y cpu_per_304_ms=Z".
#include <fcntl.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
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
#include "farmer/merge/conflicts.h"
#include "farmer/pages/change_page.h"
#include "farmer/queries.h"
#include "farmer/repos/bare_repo.h"
#include "farmer/repos/registry.h"
#include "git/runner.h"
#include "http/router.h"
#include "http/server.h"
#include "http/testing.h"
#include "log/log.h"

namespace kelvane::farmer {
// Declared by hand, so the namespace and signature must match the definition. run() parses the
// page views out of these files.
const EmbedFS& webFiles();
}

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kSlug = "storm";

// Counts the calling thread only, so both readings of a difference must be taken on the same
// thread, as each client does around pass().
double threadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Adds user and system time, whole seconds and microseconds apart: 1.2 s of user and 0.3 s of
// system time give 1.5.
double cpuOf(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// This process's CPU, and that of the children it waited for (the farmer's git runs).
double processCPU() { return cpuOf(RUSAGE_SELF); }
// The system adds a child's time only once the child has been waited for, and the total includes
// the git runs of setUp(). Only a difference around finished work is meaningful.
double childrenCPU() { return cpuOf(RUSAGE_CHILDREN); }

// fast-import reads exactly as many bytes as the count says, so it must be the size of d without
// the newline that is added after it.
void data(std::string& stream, std::string_view d) {
  stream += fmt::format("data {}\n", d.size());
  stream += d;
  stream += '\n';
}

// One open page: its connection and the ETag of each of its regions.
struct Page {
  // etags has one entry per region, in the order of kChangeSections. The connection and the ETags
  // last through all rounds, while the counters, failure and cpu are reset before each one. During
  // a round only the page's own thread touches it; run() reads the results after the join.
  std::string id;
  std::unique_ptr<http::testing::Conn> conn;
  std::vector<std::string> etags;
  int answered200 = 0, answered304 = 0, failed = 0, redials = 0;
  std::string failure;  // the first failed answer
  double cpu = 0;
};

// Owns the repository and the stores behind the pages. setUp() fills them once, pageReads()
// exposes them to the page handlers, and push() changes them between rounds. The pages watch the
// changes in ids(), which leaves out the one that push() moves.
class Bench {
 public:
  // The lambda reads registry_ when git_ asks, since the registry is still empty here. It captures
  // this, so a Bench must not be moved.
  Bench(db::Pool& pool, fs::path root)
      : pool_(pool),
        root_(std::move(root)),
        bare_({.gitRoot = (root_ / "git").string()}),
        git_((root_ / "git").string(),
             [this](std::string_view slug) {
               farmer::repos::RepoPtr r = registry_.repoBySlug(slug);
               return r ? r->DefaultBranch : std::string();
             }),
        changes_(pool, git_),
        comments_(pool, git_),
        conflicts_(git_) {}

  // C changes with a head of three files, two checks and two comments each, and one more
  // change nobody watches.
  Status setUp(int count) {
    auto r =
        pool_.query(ctx_, "INSERT INTO repo (owner, name, slug) VALUES ('acme', $1, $1)", {kSlug});
    if (!r) return fail("registering", r.error());
    farmer::repos::RepoConfig cfg{
        std::string(kSlug), "acme", std::string(kSlug), "main", "form", "r2"};
    if (auto s = bare_.createBareRepo(ctx_, cfg); !s) return s;
    if (auto s = registry_.reloadRepos(ctx_, pool_); !s) return s;
    std::string stream = "commit refs/heads/main\nmark :1\ncommitter B <b@x> 1600000000 +0000\n";
    data(stream, "base");
    stream += "M 100644 inline README\n";
    data(stream, "base\n");
    // Main has to exist before the second stream, whose commits name it as their parent.
    if (auto s = fastImport(stream); !s) return s;
    stream.clear();
    std::vector<core::Change> made;
    // Makes one change more than asked. The branches of all of them collect in one stream, so a
    // single git process writes them.
    for (int i = 0; i < count + 1; i++) {
      auto c = changes_.createChange(ctx_, kSlug, std::nullopt);
      if (!c) return fail(c.error());
      made.push_back(*c);
      stream += fmt::format("commit refs/heads/{}\ncommitter B <b@x> {} +0000\n", c->Branch,
                            1700000000 + i);
      data(stream, fmt::format("change {}", i));
      // The ^0 makes fast-import read the commit from the existing ref, since this stream has not
      // written main itself.
      stream += "from refs/heads/main^0\n";
      for (int f = 0; f < 3; f++) {
        stream += fmt::format("M 100644 inline src/c{}/f{}.go\n", i, f);
        data(stream, fmt::format("package c{}\n\nfunc F{}() int {{ return {} }}\n", i, f, i));
      }
    }
    if (auto s = fastImport(stream); !s) return s;
    // A second loop, because the heads can be resolved only after the import has written the
    // branches.
    for (const core::Change& c : made) {
      std::string head = tip("refs/heads/" + c.Branch);
      if (auto m = changes_.setChangeHead(ctx_, kSlug, c.Branch, head); !m) return fail(m.error());
      std::vector<std::string> names{"build", "test"};
      auto runs = pool_.query(ctx_, farmer::sql("insert_runs"),
                              {kSlug, head, "/", db::Param::textArray(names)});
      if (!runs) return fail("runs", runs.error());
      // Names and ids are both taken from the returned rows, so entry k of one array belongs to
      // entry k of the other, whatever order the rows came in.
      std::vector<std::string> got;
      std::vector<int64_t> ids;
      for (const auto& row : *runs) {
        got.push_back(row.text(0));
        ids.push_back(row.int64(1));
      }
      auto jobs =
          pool_.query(ctx_, farmer::sql("insert_jobs"),
                      {kSlug, head, "/", db::Param::textArray(got), db::Param::int64Array(ids)});
      if (!jobs) return fail("jobs", jobs.error());
      // Only "build" is finished; "test" stays as it was inserted, so each change shows one
      // completed check and one that is not.
      auto done = pool_.query(
          ctx_, farmer::sql("finalize_job"),
          {kSlug, head, "/", "build", "success", "", int64_t{1000}, db::Param::bytes("ok\n")});
      if (!done) return fail("finishing", done.error());
      for (int k = 0; k < 2; k++) {
        core::Comment cm{.Author = "reviewer", .Body = fmt::format("remark {}", k)};
        if (auto a = comments_.addComment(ctx_, kSlug, c.Num, std::nullopt, head, cm); !a) {
          return fail(a.error());
        }
      }
      ids_.push_back(c.ID);
    }
    // The last change made becomes the one that is pushed to, and its id is taken off the list so
    // that no page opens it. With 100 changes, 101 are made and 100 ids remain.
    unwatched_ = made.back();
    ids_.pop_back();
    return {};
  }

  // The push to the change nobody watches: a new commit on its branch, and its head moved.
  Status push(int round) {
    // The round number goes into the date, the message and the file, so each push makes a new
    // commit with different content.
    std::string stream = fmt::format("commit refs/heads/{}\ncommitter B <b@x> {} +0000\n",
                                     unwatched_.Branch, 1800000000 + round);
    data(stream, fmt::format("push {}", round));
    // The new commit builds on the branch's current tip, so the branch moves forward by one. The
    // ^0 is required here: fast-import refuses a branch that names itself as its own starting
    // point.
    stream += fmt::format("from refs/heads/{}^0\n", unwatched_.Branch);
    stream += "M 100644 inline pushed.txt\n";
    data(stream, fmt::format("{}\n", round));
    if (auto s = fastImport(stream); !s) return s;
    // The import moves only the git branch; this call moves the head that the change store
    // records.
    auto m = changes_.setChangeHead(ctx_, kSlug, unwatched_.Branch,
                                    tip("refs/heads/" + unwatched_.Branch));
    if (!m) return fail(m.error());
    return {};
  }

  // The handlers read through the same pool and stores that setUp() and push() write through, so a
  // push is visible to the pages without a second copy of any state.
  farmer::pages::ChangePages::Reads pageReads() {
    return farmer::pages::ChangePages::farmerReads(pool_, git_, changes_, comments_, conflicts_);
  }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  Status fastImport(const std::string& stream) {
    ProcessResult imp =
        runProcess(ctx_, {.argv = {"git", "-C", bare_.bareRepoDir(kSlug), "fast-import", "--quiet"},
                          .stdinData = stream});
    if (!imp.ok()) return fail("fast-import", Error(imp.err));
    return {};
  }
  // The trailing newline of rev-parse is removed, because callers store the id as a head.
  std::string tip(const std::string& ref) {
    git::Output out = git::gitDir(ctx_, bare_.bareRepoDir(kSlug), {}, {"rev-parse", ref});
    return std::string(trimSpace(out.text));
  }

  // Built in this order and destroyed in reverse: git_ and the stores refer to members above them,
  // so moving a line can break the construction.
  db::Pool& pool_;
  fs::path root_;
  Context ctx_ = Context::background();
  farmer::repos::Registry registry_;
  farmer::repos::BareRepos bare_;
  git::Git git_;
  farmer::changes::ChangeStore changes_;
  farmer::changes::CommentStore comments_;
  farmer::merge::Conflicts conflicts_;
  std::vector<std::string> ids_;
  core::Change unwatched_;
};

// One pass of a page over its regions, as the live-update script makes it.
void pass(Page& p, uint16_t port) {
  // One page asks for its regions one after another on its connection; the load comes from many
  // pages doing so at once. The index i ties each region to its ETag.
  for (size_t i = 0; i < std::size(farmer::pages::kChangeSections); i++) {
    std::string req = fmt::format("GET /change/{}/{} HTTP/1.1\r\nHost: bench\r\n", p.id,
                                  farmer::pages::kChangeSections[i]);
    // With the stored ETag the server can answer 304 without a body. The 200 branch below does not
    // store a new ETag, so each round compares against those from the first fetch.
    if (!p.etags[i].empty()) req += "If-None-Match: " + p.etags[i] + "\r\n";
    req += "\r\n";
    std::optional<http::testing::RawResponse> answer;
    // The tests run left to right and stop at the first failure: no connection, a failed send, or
    // no answer within 30 seconds. Each leads to one new connection and one more try of the same
    // request.
    if (!p.conn || !p.conn->send(req) || !(answer = p.conn->read(std::chrono::seconds(30)))) {
      // The server closes a keep-alive connection left idle too long; a browser dials again.
      p.conn = http::testing::Conn::dial(port);
      p.redials++;
      if (p.conn && p.conn->send(req)) answer = p.conn->read(std::chrono::seconds(30));
    }
    // Both tries failed, so the page gives up its remaining regions. This counts as one failure,
    // however many regions were left.
    if (!answer) {
      p.failed++;
      if (p.failure.empty()) p.failure = "connection failed";
      return;
    }
    const int status = answer->status;
    if (status == 304) {
      p.answered304++;
    } else if (status == 200) {
      p.answered200++;
    } else {
      p.failed++;
      if (p.failure.empty()) p.failure = fmt::format("{} {}", status, answer->body);
    }
  }
}

// Fetches region k of the page without an ETag and keeps the ETag of the answer.
bool roundTripETag(Page& p, size_t k) {
  // Needs an open connection and an etags vector already sized to the number of regions. Any
  // status but 200 counts as a failure, so no region starts a round unprimed.
  std::string req = fmt::format("GET /change/{}/{} HTTP/1.1\r\nHost: bench\r\n\r\n", p.id,
                                farmer::pages::kChangeSections[k]);
  if (!p.conn->send(req)) return false;
  auto answer = p.conn->read(std::chrono::seconds(30));
  if (!answer || answer->status != 200) return false;
  p.etags[k] = answer->headers.get("ETag");
  return true;
}

int run(int argc, char** argv) {
  int pages = 500, changes = 100, rounds = 3;
  FlagSet flags("bench_wakestorm");
  flags.intVar(&pages, "pages", "open change pages");
  flags.intVar(&changes, "changes", "changes the pages show");
  flags.intVar(&rounds, "rounds", "pushes measured");
  // Covers two cases with one exit: st tells whether the flags failed to parse or parsed to sizes
  // that are not positive.
  if (auto st = bench::parseFlags(flags, argc, argv);
      !st || pages <= 0 || changes <= 0 || rounds <= 0) {
    fmt::print(stderr, "bench_wakestorm: {}\n", st ? "bad sizes" : st.error().message());
    return 2;
  }
  Context ctx = Context::background();
  auto db = bench::schemaDatabase(ctx);
  if (!db) {
    fmt::print(stderr, "bench_wakestorm: {}\n", db.error().message());
    return 1;
  }
  auto scratch = bench::Scratch::make("storm");
  if (!scratch) {
    std::fprintf(stderr, "%s\n", scratch.error().message().c_str());
    return 1;
  }
  const fs::path root = scratch->path();
  int code = 0;
  {
    Bench b((*db)->pool(), root);
    Status s = b.setUp(changes);
    auto views = farmer::render::Views::parse(farmer::webFiles(), "views", {});
    // An error from setUp() takes precedence; the views' error is reported only when the setup
    // went well.
    if (s && !views) s = fail(views.error());
    if (!s) {
      fmt::print(stderr, "bench_wakestorm: {}\n", s.error().message());
      return 1;
    }
    farmer::pages::ChangePages changePages(**views, b.pageReads());
    http::Router router;
    router.handle("/change/", [&changePages](http::Request& q, http::Response& r) {
      changePages.changeHandler(q, r);
    });
    // Declared after the router and the page handlers, so it is destroyed before them if a return
    // leaves this block early.
    http::Server server(router.handler());
    if (auto st = server.listen("127.0.0.1", 0); !st) return 1;
    server.start();

    // Each page learns its regions' ETags from a first fetch, as it does after loading.
    std::vector<Page> open(static_cast<size_t>(pages));
    size_t n = std::size(farmer::pages::kChangeSections);
    for (size_t i = 0; i < open.size(); i++) {
      Page& p = open[i];
      // Spreads the pages evenly: with 500 pages and 100 changes, pages 0, 100, 200, 300 and 400
      // all show change 0.
      p.id = b.ids()[i % b.ids().size()];
      p.conn = http::testing::Conn::dial(server.port());
      if (!p.conn) {
        fmt::print(stderr, "bench_wakestorm: cannot connect\n");
        return 1;
      }
      p.etags.assign(n, "");
      for (size_t k = 0; k < n; k++) {
        auto got = roundTripETag(p, k);
        if (!got) {
          fmt::print(stderr, "bench_wakestorm: priming {} failed\n", p.id);
          return 1;
        }
      }
    }
    std::vector<double> answeredMs, farmerCPU, per304;
    for (int r = 0; r < rounds && code == 0; r++) {
      for (Page& p : open)
        p.answered200 = p.answered304 = p.failed = 0, p.cpu = 0, p.failure = "", p.redials = 0;
      // One place for each client and one for this thread: 500 pages need 501. The clients wait
      // until this thread arrives, so they all start together.
      std::barrier start(static_cast<std::ptrdiff_t>(open.size()) + 1);
      std::vector<std::thread> clients;
      for (Page& p : open) {
        clients.emplace_back([&p, &start, port = server.port()] {
          start.arrive_and_wait();
          // Read after the barrier, so the wait is left out of the client's CPU time. Both
          // readings have to be on this thread.
          double c0 = threadCPU();
          pass(p, port);
          p.cpu = threadCPU() - c0;
        });
      }
      // The head moves while the clients wait and before the clocks below are read, so the push's
      // own git and database work is in no figure. A failure must not leave the loop here: the
      // clients would wait at the barrier for good and could not be joined.
      if (auto st = b.push(r); !st) {
        fmt::print(stderr, "bench_wakestorm: {}\n", st.error().message());
        code = 1;
      }
      double cpu0 = processCPU(), git0 = childrenCPU();
      auto t0 = SteadyClock::now();
      start.arrive_and_wait();
      // After the joins each page has its answers, and its counters can be read here without a
      // lock.
      for (auto& t : clients) t.join();
      auto t1 = SteadyClock::now();
      double cpu = processCPU() - cpu0, gitCPU = childrenCPU() - git0;
      int ok200 = 0, ok304 = 0, failed = 0, redials = 0;
      double clientCPU = 0;
      std::string failure;
      for (const Page& p : open) {
        if (failure.empty()) failure = p.failure;
        ok200 += p.answered200;
        redials += p.redials;
        ok304 += p.answered304;
        failed += p.failed;
        clientCPU += p.cpu;
      }
      double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
      // Server and clients share this process, so the clients' threads are subtracted and the git
      // children added: 6.0 s in all, 2.0 s of clients and 0.5 s of git leave 4.5 s.
      double fcpu = cpu - clientCPU + gitCPU;
      fmt::print(
          "push {}: {} fragments answered in {:.0f} ms ({} unchanged 304, {} 200, {} "
          "failed, {} idle connections dialled again); farmer cpu {:.2f}s (of which git "
          "{:.2f}s), clients {:.2f}s\n",
          r + 1, ok200 + ok304, ms, ok304, ok200, failed, redials, fcpu, gitCPU, clientCPU);
      // A failed fragment ends the rounds and suppresses the summary lines, so no figure is given
      // for an incomplete refetch.
      if (failed > 0) {
        fmt::print(stderr, "bench_wakestorm: a failed fragment: {}\n", failure);
        code = 1;
      }
      answeredMs.push_back(ms);
      farmerCPU.push_back(fcpu);
      // Milliseconds of CPU per unchanged fragment: 4.5 s over 1500 answers is 3 ms. A round
      // without any 304 records 0 and so avoids dividing by zero.
      per304.push_back(ok304 > 0 ? fcpu * 1000 / ok304 : 0);
    }
    // Closes the clients' ends first, so the server stops with no page connection still held open
    // from this side.
    for (Page& p : open) p.conn.reset();
    server.stop();
    if (code == 0) {
      fmt::print("pages={} changes={} regions_per_page={}\n", pages, changes, n);
      // Each figure is the median over the rounds taken on its own, so the three need not come
      // from the same push.
      fmt::print("answered_ms={:.0f} farmer_cpu_s={:.2f} cpu_per_304_ms={:.3f}\n",
                 bench::percentile(answeredMs, 50), bench::percentile(farmerCPU, 50),
                 bench::percentile(per304, 50));
    }
  }
  return code;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
