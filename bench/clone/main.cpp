// How long a clone takes through the front web server: a 1,000-commit repository cloned over
// HTTP with a valid token (nginx, the farmer's /git-auth, fcgiwrap and git's HTTP backend),
// against `git clone --no-local` from the bare repository's path, measured in the same run,
// one clone at a time and several at once. The farmer here is git hosting's own handler on a
// server of its own. Beside them, the floor: the same clone from an nginx that answers both of
// the protocol's requests with the backend's answers recorded beforehand, so no process starts,
// no authentication and no packing on the server; what the floor costs over the local clone is
// the git client's own price for HTTP. Fails on any error, or when a clone through the front
// takes more than --max-ratio times the local one. Needs DATABASE_URL (scripts/bench starts a
// private cluster).
//   bench_clone [--commits N] [--rounds R] [--parallel P] [--max-ratio X]
#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/database.h"
#include "../common/flags.h"
#include "../common/scratch.h"
#include "../common/stack.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/randid.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "db/db.h"
#include "farmer/accounts/tokens.h"
#include "farmer/queries.h"
#include "farmer/repos/git_auth.h"
#include "farmer/repos/hosting.h"
#include "http/router.h"
#include "http/server.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

struct Options {
  int commits = 1000;
  int rounds = 5;
  int parallel = 8;
  double maxRatio = 1.5;
};

Result<Options> parse(int argc, char** argv) {
  Options o;
  FlagSet fs("bench_clone");
  fs.intVar(&o.commits, "commits", "commits in the repository");
  fs.intVar(&o.rounds, "rounds", "rounds of each measurement");
  fs.intVar(&o.parallel, "parallel", "clones at once");
  fs.floatVar(&o.maxRatio, "max-ratio", "goal: at most this many times the local clone");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) return fail(st.error());
  if (o.commits <= 0 || o.rounds <= 0 || o.parallel <= 0) {
    return fail("commits, rounds and parallel must be positive");
  }
  return o;
}

Status sh(const Command& cmd) {
  ProcessResult r = runProcess(Context::background(), cmd);
  if (!r.ok()) {
    return fail(fmt::format("{}: {}: {}", cmd.argv.size() > 1 ? cmd.argv[1] : cmd.argv[0],
                            r.status.error().message(), trimSpace(r.err)));
  }
  return {};
}

// A history of n commits, each changing one of 40 files, written by one fast-import run.
std::string history(int n) {
  std::string stream;
  for (int i = 1; i <= n; i++) {
    stream += fmt::format("commit refs/heads/main\nmark :{}\n", i);
    stream += fmt::format("committer Bench <bench@example.com> {} +0000\n", 1700000000 + i * 60);
    std::string msg = fmt::format("change {}\n", i);
    stream += fmt::format("data {}\n{}", msg.size(), msg);
    if (i > 1) stream += fmt::format("from :{}\n", i - 1);
    std::string text;
    for (int line = 0; line < 40; line++) {
      text += fmt::format("line {} of file {} as of commit {}\n", line, i % 40, i);
    }
    stream +=
        fmt::format("M 100644 inline src/file{:02}.txt\ndata {}\n{}\n", i % 40, text.size(), text);
  }
  return stream;
}

// The front web server of scripts/stack, started and stopped through it.
class Front {
 public:
  Front(std::string state, std::string gitRoot, int farmerPort)
      : state_(std::move(state)), gitRoot_(std::move(gitRoot)), farmerPort_(farmerPort) {}
  ~Front() { (void)stack("stack_front_stop \"$1\""); }

  Status start() {
    auto port = stack("free_port");
    if (!port) return fail(port.error());
    port_ = std::atoi(port->c_str());
    auto r =
        stack(fmt::format("stack_front_start \"$1\" \"{}\" {} {}", gitRoot_, port_, farmerPort_));
    if (!r) return fail(r.error());
    return {};
  }
  int port() const { return port_; }

 private:
  Result<std::string> stack(const std::string& script) { return bench::stackShell(state_, script); }

  std::string state_, gitRoot_;
  int farmerPort_;
  int port_ = 0;
};

std::string pktLine(std::string_view text) {
  return fmt::format("{:04x}{}", text.size() + 4, text);
}

// An nginx that serves a clone of the bench repository with no work at all: the ref
// advertisement and the pack are the backend's answers, recorded once, sent as static files.
// A client that is offered protocol version 0 asks exactly these two requests, and a fresh
// quiet clone always sends the same want line, so the recorded pack is the one it expects.
class Floor {
 public:
  explicit Floor(fs::path dir) : dir_(std::move(dir)) {}
  ~Floor() {
    if (started_) (void)bench::stackShell(dir_.string(), nginx("-s stop"));
  }

  Status start(const fs::path& bare) {
    fs::create_directories(dir_ / "tmp");
    // Version 0, as git's backend answers a client that names no protocol version.
    ProcessResult refs = runProcess(
        Context::background(),
        {.argv = {"git", "upload-pack", "--stateless-rpc", "--advertise-refs", bare.string()}});
    if (!refs.ok()) return fail(fmt::format("advertising refs: {}", trimSpace(refs.err)));
    ProcessResult tip =
        runProcess(Context::background(),
                   {.argv = {"git", "-C", bare.string(), "rev-parse", "refs/heads/main"}});
    if (!tip.ok()) return fail(fmt::format("rev-parse: {}", trimSpace(tip.err)));
    const std::string want = pktLine(fmt::format(
        "want {} multi_ack_detailed no-done side-band-64k thin-pack no-progress ofs-delta "
        "deepen-since deepen-not agent=git/bench\n",
        trimSpace(tip.out)));
    ProcessResult pack = runProcess(
        Context::background(), {.argv = {"git", "upload-pack", "--stateless-rpc", bare.string()},
                                .stdinData = want + "0000" + pktLine("done\n")});
    if (!pack.ok()) return fail(fmt::format("packing: {}", trimSpace(pack.err)));
    if (auto s = writeFile(dir_ / "info_refs",
                           pktLine("# service=git-upload-pack\n") + "0000" + refs.out);
        !s) {
      return s;
    }
    if (auto s = writeFile(dir_ / "pack", pack.out); !s) return s;

    auto port = bench::stackShell(dir_.string(), "free_port");
    if (!port) return fail(port.error());
    port_ = std::atoi(port->c_str());
    const std::string d = dir_.string();
    if (auto s = writeFile(conf(), fmt::format(R"(worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0}/tmp;
  server {{
    listen 127.0.0.1:{1};
    location = /git/bench.git/info/refs {{
      default_type application/x-git-upload-pack-advertisement;
      alias {0}/info_refs;
    }}
    location = /git/bench.git/git-upload-pack {{
      default_type application/x-git-upload-pack-result;
      alias {0}/pack;
      # A static file answers POST with 405; answer it with the file instead.
      error_page 405 =200 $uri;
    }}
  }}
}}
)",
                                               d, port_));
        !s) {
      return s;
    }
    if (auto r = bench::stackShell(d, nginx("")); !r) return fail(r.error());
    started_ = true;
    auto up = bench::stackShell(
        d, fmt::format("stack_wait_port {} \"$(cat \"$1/nginx.pid\")\" 5", port_));
    if (!up) return fail(fmt::format("the floor's nginx did not start: {}", up.error().message()));
    return {};
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/git/bench.git", port_); }

 private:
  std::string conf() const { return (dir_ / "nginx.conf").string(); }
  // The stack's nginx with this directory's configuration ($1 in stackShell), then args.
  static std::string nginx(std::string_view args) {
    return fmt::format(R"("$STACK_NGINX" -p "$1/" -c "$1/nginx.conf" -e "$1/error.log" {})", args);
  }
  static Status writeFile(const fs::path& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return fail(fmt::format("writing {}", path.string()));
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return fail(fmt::format("writing {}", path.string()));
    return {};
  }

  fs::path dir_;
  int port_ = 0;
  bool started_ = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs `count` clones of url at once into fresh directories; the wall time of all of them.
Result<Ms> clones(const fs::path& scratch, const std::vector<std::string>& how,
                  const std::string& url, int count) {
  static int serial = 0;
  std::vector<fs::path> dirs;
  for (int i = 0; i < count; i++) dirs.push_back(scratch / fmt::format("clone-{}", serial++));
  std::vector<Status> results(count);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < count; i++) {
    threads.emplace_back([&, i] {
      std::vector<std::string> argv = {"git", "clone", "-q"};
      argv.insert(argv.end(), how.begin(), how.end());
      argv.insert(argv.end(), {url, dirs[i].string()});
      results[i] = sh({.argv = argv});
    });
  }
  for (auto& t : threads) t.join();
  Ms took = std::chrono::steady_clock::now() - start;
  for (const auto& d : dirs) {
    std::error_code ec;
    if (!fs::exists(d / "src" / "file01.txt")) {
      results.push_back(fail(fmt::format("{}: no checkout", d.string())));
    }
    fs::remove_all(d, ec);
  }
  for (const auto& r : results) {
    if (!r) return fail(r.error());
  }
  return took;
}

int run(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "bench_clone: %s\n", opts.error().message().c_str());
    return 2;
  }
  auto die = [](const Error& e) {
    std::fprintf(stderr, "bench_clone: %s\n", e.message().c_str());
    return 1;
  };
  // nginx's workers read the repositories below it.
  auto dir = bench::Scratch::make("clone", bench::Scratch::Access::kEveryone);
  if (!dir) return die(dir.error());

  Context ctx = Context::background();
  auto db = bench::schemaDatabase(ctx);
  if (!db) return die(db.error());
  db::Pool& pool = (*db)->pool();

  const fs::path tmp = dir->path();
  const fs::path gitRoot = tmp / "git";

  // The repository, registered as a pushed one would be, and a token of an active account.
  farmer::repos::Hosting hosting(pool, {.gitRoot = gitRoot.string()});
  const farmer::repos::RepoConfig repo{"bench", "bench@example.com", "bench", "main", "push", ""};
  if (auto s = hosting.bare().createBareRepo(ctx, repo); !s) return die(s.error());
  const fs::path bare = gitRoot / "bench.git";
  if (auto s = sh({.argv = {"git", "-C", bare.string(), "fast-import", "--quiet"},
                   .stdinData = history(opts->commits)});
      !s) {
    return die(s.error());
  }
  if (auto s = sh({.argv = {"git", "-C", bare.string(), "gc", "-q"}}); !s) return die(s.error());
  auto token = randomHex(24);
  if (!token) return die(token.error());
  auto setup = [&]() -> Status {
    if (auto r = pool.query(ctx, farmer::sql("insert_pushed_repo"),
                            {repo.Owner, repo.Name, repo.Slug, "main"});
        !r)
      return fail(r.error());
    auto acct = pool.query(ctx,
                           "INSERT INTO account (external_id, email, name, active) VALUES "
                           "('local:bench@example.com', 'bench@example.com', 'Bench', true) "
                           "RETURNING id");
    if (!acct) return fail(acct.error());
    if (auto r = pool.query(ctx, farmer::sql("insert_token"),
                            {(*acct)[0].int64(0), farmer::accounts::hashToken(*token), "all"});
        !r)
      return fail(r.error());
    return hosting.reloadRepos(ctx);
  };
  if (auto s = setup(); !s) return die(s.error());

  // The farmer's side of the front: its git authentication callback.
  farmer::repos::GitAuth auth(hosting, pool);
  http::Router router;
  router.handle("/git-auth",
                [&](http::Request& q, http::Response& r) { auth.gitAuthHandler(q, r); });
  http::Server server(router.handler());
  if (auto s = server.listen("127.0.0.1", 0); !s) return die(s.error());
  // nginx reaches the farmer only through its Unix socket, in a directory its workers may enter.
  const std::string state = (tmp / "state").string();
  auto sock = bench::stackShell(state, "stack_farmer_socket \"$1\"");
  if (!sock) return die(sock.error());
  auto webGroup = bench::stackShell(state, "if stack_is_root; then echo \"$STACK_WEB_USER\"; fi");
  if (!webGroup) return die(webGroup.error());
  if (auto s = server.listenUnix(*sock, *webGroup); !s) return die(s.error());
  server.start();
  Front front(state, gitRoot.string(), server.port());
  if (auto s = front.start(); !s) return die(s.error());

  const std::string httpURL =
      fmt::format("http://kelvane:{}@127.0.0.1:{}/git/bench.git", *token, front.port());
  const fs::path scratch = tmp / "scratch";
  fs::create_directories(scratch);
  struct Way {
    const char* name;
    std::vector<std::string> how;
    std::string url;
  };
  Floor floor(tmp / "floor");
  if (auto s = floor.start(bare); !s) return die(s.error());
  const Way local{"local", {"--no-local"}, bare.string()};
  const Way front_{"front", {}, httpURL};
  const Way floor_{"floor", {}, floor.url()};

  // One clone of each first, unmeasured: caches warm, and a broken setup shows at once.
  for (const Way* w : {&local, &front_, &floor_}) {
    if (auto r = clones(scratch, w->how, w->url, 1); !r) return die(r.error());
  }

  // What one git process costs to start here: a clone over HTTP starts about seven more of them
  // than a local one (the client's remote helper, and git's HTTP backend and upload-pack for
  // each of the protocol's three requests).
  std::vector<double> startMs;
  for (int i = 0; i < 20; i++) {
    auto start = std::chrono::steady_clock::now();
    if (auto s = sh({.argv = {"git", "--version"}}); !s) return die(s.error());
    startMs.push_back(Ms(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("clone git_start_ms=%.1f\n", median(startMs));

  bool ok = true;
  for (int width : {1, opts->parallel}) {
    std::vector<double> localMs, frontMs, floorMs;
    for (int round = 0; round < opts->rounds; round++) {
      // Rotate the order so no way always runs on a cooler machine.
      const Way* order[3] = {&local, &front_, &floor_};
      std::rotate(order, order + round % 3, order + 3);
      for (const Way* w : order) {
        auto r = clones(scratch, w->how, w->url, width);
        if (!r) return die(r.error());
        (w == &local ? localMs : w == &front_ ? frontMs : floorMs).push_back(r->count());
      }
    }
    double lm = median(localMs), fm = median(frontMs), flm = median(floorMs);
    bool pass = fm <= opts->maxRatio * lm;
    ok = ok && pass;
    std::printf(
        "clone commits=%d at_once=%d rounds=%d front_ms=%.1f local_no_local_ms=%.1f "
        "ratio=%.2f %s floor_ms=%.1f floor_ratio=%.2f server_ms=%.1f\n",
        opts->commits, width, opts->rounds, fm, lm, fm / lm, pass ? "ok" : "too_slow", flm,
        flm / lm, fm - flm);
    std::fflush(stdout);
  }
  server.stop();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::run(argc, argv); }
