// A fault drill on the whole local stack (scripts/stack: PostgreSQL, the farmer, nginx,
// fcgiwrap), started in a directory of its own. It does what an attacker and an unlucky operator
// would, and prints for each drill what was measured and whether it held:
//   - a 70 KiB header straight to the farmer: answered 431, and the farmer serves on;
//   - 5,000 idle connections: other answers stay under --idle-answer-ms, and the farmer's
//     threads return to idle within --idle-return-s as its header time limit closes them;
//   - PostgreSQL stopped, then started: a fetch with a stored credential fails without the
//     credential store losing it, and the farmer serves again within --recover-s, unrestarted;
//   - PostgreSQL frozen (SIGSTOP) for --freeze-s: every answer arrives within --answer-s (by
//     default the farmer's own deadline for a request that reached a stuck statement: its 30 s
//     statement limit and 2 s cancel grace, with 3 s to spare; a request still waiting for a
//     connection gives up within the 10 s connect limit), and
//     the threads of requests whose clients left return;
//   - 10 concurrent 15 MiB run reports: the farmer's peak resident size stays under
//     --max-rss-mib.
// The last line reads `held=<n> of=<m>`; the exit status is 1 unless every drill held. Needs
// root (it freezes PostgreSQL's processes and resets the farmer's peak resident size).
//   bench_faults [--idle N] [--freeze-s S] ...
#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/flags.h"
#include "../common/measure.h"
#include "../common/scratch.h"
#include "../common/stack.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "http/testing.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Secs = std::chrono::duration<double>;
using Ms = std::chrono::duration<double, std::milli>;

struct Options {
  int idle = 5000;
  double idleAnswerMs = 50;
  double idleReturnS = 40;
  double recoverS = 25;
  double freezeS = 30;
  double answerS = 35;
  int reports = 10;
  int reportMiB = 15;
  double maxRSSMiB = 400;
  std::string only;
};

Result<Options> parse(int argc, char** argv) {
  Options o;
  FlagSet fs("bench_faults");
  fs.intVar(&o.idle, "idle", "idle connections to open");
  fs.floatVar(&o.idleAnswerMs, "idle-answer-ms", "goal: slowest answer beside them");
  fs.floatVar(&o.idleReturnS, "idle-return-s", "goal: threads back to idle within");
  fs.floatVar(&o.recoverS, "recover-s", "goal: serving again after PostgreSQL started");
  fs.floatVar(&o.freezeS, "freeze-s", "how long PostgreSQL stays frozen");
  fs.floatVar(&o.answerS, "answer-s", "goal: every answer within, while frozen");
  fs.intVar(&o.reports, "reports", "concurrent run reports");
  fs.intVar(&o.reportMiB, "report-mib", "size of each run report");
  fs.floatVar(&o.maxRSSMiB, "max-rss-mib", "goal: the farmer's peak resident size");
  fs.stringVar(&o.only, "only",
               "run only this drill: header, idle, restart, frozen or reports (all when empty)");
  if (auto st = bench::parseFlags(fs, argc, argv); !st) return fail(st.error());
  if (o.idle <= 0 || o.reports <= 0 || o.reportMiB <= 0 || o.freezeS <= 0) {
    return fail("idle, reports, report-mib and freeze-s must be positive");
  }
  static const std::vector<std::string> kDrills = {"",        "header", "idle",
                                                   "restart", "frozen", "reports"};
  if (std::find(kDrills.begin(), kDrills.end(), o.only) == kDrills.end()) {
    return fail("--only: unknown drill " + quote(o.only));
  }
  return o;
}

// A line of /proc/PID/status as a number ("Threads", "VmHWM" in kB); -1 when unreadable.
long procStatus(int pid, std::string_view key) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

struct Answer {
  int status = 0;  // 0: none came
  Ms took{0};
};

// One request on a fresh connection; the answer's status and how long it took.
Answer roundTrip(uint16_t port, const std::string& request,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto t0 = Clock::now();
  Answer a;
  auto conn = http::testing::Conn::dial(port);
  if (!conn) return a;
  if (conn->send(request)) {
    if (auto r = conn->read(timeout)) a.status = r->status;
  }
  conn.reset();
  a.took = Clock::now() - t0;
  return a;
}

std::string get(std::string_view path, std::string_view extra = {}) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: faults\r\nConnection: close\r\n{}\r\n", path, extra);
}

std::string basicAuth(std::string_view token) {
  return "Authorization: Basic " + base64Encode("kelvane:" + std::string(token)) + "\r\n";
}

// The stack under test and what the drills need of it.
struct Stack {
  std::string state;
  std::map<std::string, std::string> env;
  uint16_t farmerPort = 0;
  std::string front;  // http://127.0.0.1:<port>
  std::string token;  // an active account's
  std::string slug;   // a repository with history

  int farmerPid() const { return pidIn(state + "/run/farmer.pid"); }
  int pgPid() const { return pidIn(state + "/pg/data/postmaster.pid"); }
  int farmerThreads() const { return int(procStatus(farmerPid(), "Threads")); }

  static int pidIn(const std::string& file) {
    std::ifstream in(file);
    int pid = 0;
    in >> pid;
    return pid;
  }
};

// Git run the way a developer's machine runs it: credentials from the store in dir.
Command gitCmd(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return {.argv = argv,
          .env = {"HOME=" + dir.string(), "GIT_CONFIG_NOSYSTEM=1",
                  "GIT_CONFIG_GLOBAL=" + (dir / "gitconfig").string(), "GIT_TERMINAL_PROMPT=0",
                  "GIT_ASKPASS=/bin/false", "SSH_ASKPASS=/bin/false"}};
}

Status run(const Command& c) {
  ProcessResult r = runProcess(Context::background(), c);
  if (!r.ok()) {
    return fail(fmt::format("{}: {}: {}", c.argv.size() > 1 ? c.argv[1] : c.argv[0],
                            r.status.error().message(), trimSpace(r.err)));
  }
  return {};
}

Result<Stack> startStack(const fs::path& tmp) {
  Stack s;
  s.state = (tmp / "stack").string();
  auto up = bench::stackShell(s.state,
                              "KELVANE_FRONT_PORT=0 KELVANE_FARMER_PORT=0 KELVANE_PG_PORT=0 "
                              "stack_start \"$1\" 2>/dev/null");
  if (!up) return fail(up.error());
  std::ifstream env(s.state + "/env");
  std::string line;
  while (std::getline(env, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) s.env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  s.farmerPort = uint16_t(std::atoi(s.env["PORT"].c_str()));
  s.front = s.env["FARMER_URL"];
  if (s.farmerPort == 0 || s.front.empty()) return fail("the stack wrote no settings");

  // An account with a token, and a repository created by a push with it.
  auto token = bench::stackShell(s.state, R"sh(
    t=$(random_hex 24)
    url=$(stack_env_get "$1/env" DATABASE_URL)
    id=$(psql "$url" -X -qAt -v ON_ERROR_STOP=1 -c "INSERT INTO account (external_id, email,
         name, active) VALUES ('test:faults@example.com', 'faults@example.com', '', true)
         RETURNING id")
    psql "$url" -X -qAt -v ON_ERROR_STOP=1 -c "INSERT INTO token (account_id, token_hash)
         VALUES ($id, '$(printf '%s' "$t" | sha256sum | cut -d' ' -f1)')" >/dev/null
    echo "$t")sh");
  if (!token) return fail(token.error());
  s.token = *token;
  s.slug = "faults";
  fs::path work = tmp / "work";
  std::ofstream(tmp / "gitconfig") << "[user]\n\tname = Faults\n\temail = faults@example.com\n"
                                   << "[init]\n\tdefaultBranch = main\n";
  const std::string remote = fmt::format("http://kelvane:{}@{}/git/{}.git", s.token,
                                         s.front.substr(std::string("http://").size()), s.slug);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"init", "-q", work.string()},
           {"-C", work.string(), "commit", "-q", "--allow-empty", "-m", "one"},
           {"-C", work.string(), "push", "-q", remote, "main"}}) {
    if (auto st = run(gitCmd(tmp, args)); !st) return fail(st.error());
  }
  return s;
}

struct Outcome {
  std::string name;
  std::string figures;
  bool held = false;
};

Outcome largeHeader(const Stack& s) {
  Outcome o{.name = "large header", .figures = {}};
  int before = s.farmerPid();
  Answer big = roundTrip(s.farmerPort, get("/", "X-Big: " + std::string(70 << 10, 'a') + "\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Answer next = roundTrip(s.farmerPort, get("/git-auth"));
  bool up = alive(before);
  o.figures = fmt::format("70 KiB header answered {}, farmer {}, next request answered {}",
                          big.status, up ? "running" : "gone", next.status);
  o.held = big.status == 431 && up && next.status == 401;
  return o;
}

Outcome idleConnections(const Stack& s, const Options& opts) {
  Outcome o{.name = "idle connections", .figures = {}};
  int pid = s.farmerPid();
  long base = s.farmerThreads();
  auto opened = Clock::now();
  std::vector<std::unique_ptr<http::testing::Conn>> fds;
  for (int i = 0; i < opts.idle; ++i) {
    auto c = http::testing::Conn::dial(s.farmerPort);
    if (!c) break;
    fds.push_back(std::move(c));
  }
  // Let the farmer take them all in before measuring beside them.
  long peak = 0;
  for (int i = 0; i < 50; ++i) {
    peak = std::max(peak, procStatus(pid, "Threads"));
    if (peak >= base + long(fds.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<double> ms;
  int wrong = 0;
  for (int i = 0; i < 100; ++i) {
    Answer a = roundTrip(s.farmerPort, get("/git-auth"));
    if (a.status != 401) ++wrong;
    ms.push_back(a.took.count());
  }
  // The farmer closes them itself once its header time limit has passed.
  double back = -1;
  while (Secs(Clock::now() - opened).count() < opts.idleReturnS + 30) {
    peak = std::max(peak, procStatus(pid, "Threads"));
    if (procStatus(pid, "Threads") <= base + 2) {
      back = Secs(Clock::now() - opened).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const size_t open = fds.size();
  fds.clear();
  double worst = bench::percentile(ms, 100);
  o.figures = fmt::format(
      "{} open, threads {} -> peak {} -> {} after {}; answers beside them p50 {:.1f} ms max "
      "{:.1f} ms, {} wrong",
      open, base, peak, procStatus(pid, "Threads"),
      back < 0 ? std::string("never") : fmt::format("{:.1f} s", back), bench::percentile(ms, 50),
      worst, wrong);
  o.held = int(open) == opts.idle && wrong == 0 && worst < opts.idleAnswerMs && back >= 0 &&
           back <= opts.idleReturnS;
  return o;
}

// A fetch that uses the credential store; true when it worked.
bool fetch(const fs::path& tmp, const fs::path& clone) {
  return run(gitCmd(tmp, {"-C", clone.string(), "fetch", "-q", "origin"})).has_value();
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Outcome databaseRestart(const Stack& s, const fs::path& tmp, const Options& opts) {
  Outcome o{.name = "database stopped and started", .figures = {}};
  // A developer's clone whose credential sits in git's credential store.
  const fs::path store = tmp / "credentials";
  const fs::path clone = tmp / "clone";
  const std::string host = s.front.substr(std::string("http://").size());
  std::ofstream(store) << fmt::format("http://kelvane:{}@{}\n", s.token, host);
  ::chmod(store.c_str(), 0600);
  auto setup = [&]() -> Status {
    if (auto st = run(gitCmd(
            tmp, {"config", "--global", "credential.helper", "store --file " + store.string()}));
        !st)
      return st;
    return run(gitCmd(
        tmp, {"clone", "-q", fmt::format("{}/git/{}.git", s.front, s.slug), clone.string()}));
  };
  if (auto st = setup(); !st) {
    o.figures = "set-up failed: " + st.error().message();
    return o;
  }
  int pid = s.farmerPid();
  if (auto st = bench::stackShell(s.state, "\"$KELVANE_ROOT/scripts/pg\" stop \"$1/pg\""); !st) {
    o.figures = "stopping PostgreSQL failed: " + st.error().message();
    return o;
  }
  bool failedWhileDown = !fetch(tmp, clone);
  bool keptWhileDown = readFile(store).find(s.token) != std::string::npos;
  // On the port it had: the farmer keeps its DATABASE_URL.
  auto started = bench::stackShell(s.state, R"sh(
    url=$(stack_env_get "$1/env" DATABASE_URL)
    port=${url##*:}
    KELVANE_PG_PASSWORD=$(stack_env_get "$1/secrets" PG_PASSWORD) \
      "$KELVANE_ROOT/scripts/pg" start "$1/pg" "${port%%/*}" >/dev/null)sh");
  if (!started) {
    o.figures = "starting PostgreSQL failed: " + started.error().message();
    return o;
  }
  auto t0 = Clock::now();
  double back = -1;
  while (Secs(Clock::now() - t0).count() < opts.recoverS + 30) {
    if (fetch(tmp, clone)) {
      back = Secs(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  bool kept = readFile(store).find(s.token) != std::string::npos;
  bool same = s.farmerPid() == pid && alive(pid);
  o.figures = fmt::format(
      "fetch while down {}, stored credential {}, serving again {} after the start, "
      "farmer {}",
      failedWhileDown ? "failed" : "worked", keptWhileDown && kept ? "kept" : "ERASED",
      back < 0 ? std::string("never") : fmt::format("{:.1f} s", back),
      same ? "not restarted" : "restarted");
  o.held = failedWhileDown && keptWhileDown && kept && back >= 0 && back <= opts.recoverS && same;
  return o;
}

// Every process of the cluster: the postmaster and its children.
std::vector<int> clusterPids(int postmaster) {
  std::vector<int> pids = {postmaster};
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == postmaster) {
      pids.push_back(std::atoi(name.c_str()));
    }
  }
  return pids;
}

Outcome databaseFrozen(const Stack& s, const Options& opts) {
  Outcome o{.name = "database frozen", .figures = {}};
  int pid = s.farmerPid();
  long base = s.farmerThreads();
  std::vector<int> pids = clusterPids(s.pgPid());
  for (int p : pids) ::kill(p, SIGSTOP);
  auto frozenAt = Clock::now();
  auto thaw = [&] {
    for (int p : pids) ::kill(p, SIGCONT);
  };

  // Requests that need the database and wait for their answers...
  const int waiting = 50, leaving = 50;
  const auto patience = std::chrono::milliseconds(int64_t(opts.answerS * 1000) + 15000);
  std::vector<Answer> answers(waiting);
  std::vector<std::thread> threads;
  for (int i = 0; i < waiting; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = roundTrip(s.farmerPort, get("/git-auth", basicAuth(s.token)), patience);
    });
  }
  // ...and box pings whose clients give up after a second.
  const std::string ping = "{\"ID\":\"faults-box\",\"Host\":\"faults\"}";
  for (int i = 0; i < leaving; ++i) {
    threads.emplace_back([&] {
      roundTrip(s.farmerPort,
                fmt::format("POST /box-ping HTTP/1.1\r\nHost: faults\r\nBox-Token: {}\r\n"
                            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                            s.env.at("BOX_TOKEN"), ping.size(), ping),
                std::chrono::seconds(1));
    });
  }
  std::atomic<long> peak{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), procStatus(pid, "Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The pings' clients are gone after a second; their threads must not wait for the database.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  // What still runs beside the requests that wait for their answers.
  long afterLeaving = procStatus(pid, "Threads");
  for (auto& t : threads) t.join();
  auto remaining = Secs(opts.freezeS) - Secs(Clock::now() - frozenAt);
  if (remaining.count() > 0) std::this_thread::sleep_for(remaining);
  thaw();
  double frozenFor = Secs(Clock::now() - frozenAt).count();

  // Serving again once thawed.
  auto t0 = Clock::now();
  double back = -1;
  while (Secs(Clock::now() - t0).count() < 60) {
    if (roundTrip(s.farmerPort, get("/git-auth", basicAuth(s.token))).status == 200) {
      back = Secs(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  sampling = false;
  sampler.join();

  int answered = 0, late = 0;
  double slowest = 0, slowestAnswered = 0;
  std::map<int, int> statuses;
  for (const Answer& a : answers) {
    if (a.status != 0) {
      ++answered;
      slowestAnswered = std::max(slowestAnswered, a.took.count() / 1000);
    }
    statuses[a.status]++;
    slowest = std::max(slowest, a.took.count() / 1000);
    if (a.status == 0 || a.took.count() / 1000 > opts.answerS) ++late;
  }
  std::string seen;
  for (auto [st, n] : statuses)
    seen += fmt::format(" {}x{}", n, st == 0 ? "none" : std::to_string(st));
  // Beside the waiting requests (one thread each while they wait), little more than idle.
  long bound = base + waiting + 5;
  o.figures = fmt::format(
      "{:.0f} s frozen; {}/{} waiting requests answered (statuses{}), slowest {:.1f} s (of "
      "those answered {:.1f} s); threads {} -> peak {}, {} once the pings' clients had left "
      "(bound {}); serving {} after the thaw",
      frozenFor, answered, waiting, seen, slowest, slowestAnswered, base, peak.load(), afterLeaving,
      bound, back < 0 ? std::string("never") : fmt::format("{:.1f} s", back));
  o.held = late == 0 && afterLeaving <= bound && back >= 0;
  return o;
}

Outcome bigReports(const Stack& s, const Options& opts) {
  Outcome o{.name = "large run reports", .figures = {}};
  int pid = s.farmerPid();
  // Start counting the peak from here.
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
  long before = procStatus(pid, "VmHWM");
  // Output whose Base64 makes the body about report-mib MiB.
  const size_t raw = size_t(opts.reportMiB) * (1 << 20) / 4 * 3 - 4096;
  const std::string body = fmt::format(
      "{{\"Job\":{{\"Repo\":\"faults\",\"SHA\":\"{}\",\"Dir\":\"/\",\"Name\":\"drill\"}},"
      "\"Status\":\"success\",\"Desc\":\"\",\"URL\":\"\",\"Output\":\"{}\",\"Elapsed\":1000}}",
      std::string(40, 'a'), base64Encode(std::string(raw, 'x')));
  const std::string request =
      fmt::format(
          "POST /box-runstatus HTTP/1.1\r\nHost: faults\r\nBox-Token: {}\r\n"
          "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close"
          "\r\n\r\n",
          s.env.at("BOX_TOKEN"), body.size()) +
      body;
  std::vector<Answer> answers(opts.reports);
  std::vector<std::thread> threads;
  for (int i = 0; i < opts.reports; ++i) {
    threads.emplace_back(
        [&, i] { answers[i] = roundTrip(s.farmerPort, request, std::chrono::seconds(60)); });
  }
  for (auto& t : threads) t.join();
  std::map<int, int> statuses;
  for (const Answer& a : answers) statuses[a.status]++;
  std::string seen;
  for (auto [st, n] : statuses)
    seen += fmt::format(" {}x{}", n, st == 0 ? "none" : std::to_string(st));
  double peak = double(procStatus(pid, "VmHWM")) / 1024;
  o.figures =
      fmt::format("{} x {:.1f} MiB at once (statuses{}); peak RSS {:.0f} MiB (from {:.0f})",
                  opts.reports, double(body.size()) / (1 << 20), seen, peak, double(before) / 1024);
  o.held = peak > 0 && peak < opts.maxRSSMiB && statuses.count(0) == 0;
  return o;
}

int drill(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "bench_faults: %s\n", opts.error().message().c_str());
    return 2;
  }
  auto die = [](const Error& e) {
    std::fprintf(stderr, "bench_faults: %s\n", e.message().c_str());
    return 1;
  };
  if (::geteuid() != 0) return die(Error("needs root: it freezes PostgreSQL's processes"));
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < rlim_t(opts->idle) + 1000) {
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, rlim_t(opts->idle) + 1000);
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  auto scratch = bench::Scratch::make("faults", bench::Scratch::Access::kEveryone);
  if (!scratch) return die(scratch.error());
  const fs::path tmp = scratch->path();
  struct StopStack {
    fs::path dir;
    ~StopStack() { (void)bench::stackShell((dir / "stack").string(), "stack_stop \"$1\""); }
  } stopStack{tmp};

  auto stack = startStack(tmp);
  if (!stack) return die(stack.error());
  std::printf("stack up: farmer on 127.0.0.1:%u, front %s\n", stack->farmerPort,
              stack->front.c_str());
  std::fflush(stdout);

  std::vector<Outcome> outcomes;
  auto report = [&](Outcome o) {
    std::printf("%-30s %-10s %s\n", o.name.c_str(), o.held ? "held" : "NOT HELD",
                o.figures.c_str());
    std::fflush(stdout);
    outcomes.push_back(std::move(o));
  };
  auto wanted = [&](std::string_view name) { return opts->only.empty() || opts->only == name; };
  if (wanted("header")) report(largeHeader(*stack));
  if (wanted("idle")) report(idleConnections(*stack, *opts));
  if (wanted("restart")) report(databaseRestart(*stack, tmp, *opts));
  if (wanted("frozen")) report(databaseFrozen(*stack, *opts));
  if (wanted("reports")) report(bigReports(*stack, *opts));

  int held = 0;
  for (const auto& o : outcomes) held += o.held;
  std::printf("held=%d of=%zu\n", held, outcomes.size());
  return held == int(outcomes.size()) ? 0 : 1;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::drill(argc, argv); }
