// Test support for running the real `kelvane runner` against a farmer served in this process on
// the private PostgreSQL cluster, with jobs queued straight into the database and repositories
// served from bare repositories on disk.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "../farmer/farmer_fixture.h"
#include "../farmer/schema_fixture.h"
#include "base/subprocess.h"
#include "farmer/farmer.h"
#include "http/router.h"
#include "http/server.h"
#include "repo_fixture.h"

namespace kelvane::runner::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kBoxToken = "box-token-5f1e0c7a9b2d";
inline constexpr std::string_view kRunnerToken = "runner-token-8c3d2e1f0a9b";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A farmer (with its background tasks) served on 127.0.0.1; stop() and start() again keep the
// port, as a restarted farmer would.
class LiveFarmer {
 public:
  explicit LiveFarmer(std::string dbURL) : dbURL_(std::move(dbURL)) { start(); }
  ~LiveFarmer() { stop(); }

  void start() {
    farmer::Config cfg = farmer::testing::testConfig();
    cfg.boxToken = std::string(kBoxToken);
    cfg.dbURL = dbURL_;
    cfg.timing.longPoll = 1s;
    auto pool = db::Pool::open(dbURL_);
    ASSERT_TRUE(pool) << pool.error().message();
    farmer_ = std::make_unique<farmer::Farmer>(std::move(cfg), std::move(*pool));
    router_ = std::make_unique<http::Router>();
    router_->handle("/", farmer_->handler());
    router_->handle("/live-stream/", farmer_->pageStreams().liveStreamHandler());
    server_ = std::make_unique<http::Server>(router_->handler());
    auto st = server_->listen("127.0.0.1", port_);
    ASSERT_TRUE(st) << st.error().message();
    port_ = server_->port();
    server_->start();
    farmer_->startBackground();
  }

  void stop() {
    if (server_) server_->stop();
    if (farmer_) farmer_->stop();
    server_.reset();
    router_.reset();
    farmer_.reset();
  }

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dbURL_;
  uint16_t port_ = 0;
  std::unique_ptr<farmer::Farmer> farmer_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

// `kelvane runner` in its own process group, its standard output and error in one log file.
class RunnerProcess {
 public:
  RunnerProcess(const std::string& logPath, std::vector<std::string> env) : log_(logPath) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto [ctx, cancel] = withCancel(Context::background());
    cancel_ = std::move(cancel);
    thread_ = std::thread([this, fd, ctx = ctx, env = std::move(env)] {
      runProcess(ctx, {.argv = {KELVANE_BIN, "runner"},
                       .env = env,
                       .outputFd = fd,
                       .onStart = [this](int pid) { pid_ = pid; }});
      ::close(fd);
    });
  }
  ~RunnerProcess() { kill(); }

  // Ends the runner (and whatever of it is left in its group) at once.
  void kill() {
    cancel_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  int pid() const { return pid_; }
  std::string log() const { return readFile(log_); }
  // The box ID it announced, once it has.
  std::string boxID() const {
    std::string text = log();
    size_t at = text.find("starting box ");
    if (at == std::string::npos) return "";
    return text.substr(at + 13, 20);
  }

 private:
  std::string log_;
  Canceler cancel_;
  std::atomic<int> pid_{0};
  std::thread thread_;
};

// `git daemon` serving the bare repositories under root on a free loopback port: the runner's
// git reads no configuration but its own, so the repositories must be reached over a transport
// of the farmer's kind, not through a rewritten address.
class GitDaemon {
 public:
  explicit GitDaemon(const std::string& root) {
    for (int attempt = 0; attempt < 20 && !up_; ++attempt) {
      port_ = freePort();
      auto [ctx, cancel] = withCancel(Context::background());
      cancel_ = std::move(cancel);
      thread_ = std::thread([ctx = ctx, root, port = port_] {
        runProcess(
            ctx, {.argv = {"git", "daemon", "--listen=127.0.0.1", "--port=" + std::to_string(port),
                           "--export-all", "--reuseaddr", "--base-path=" + root, root},
                  .env = {"GIT_CONFIG_GLOBAL=/dev/null"}});
      });
      for (int i = 0; i < 100 && !up_; ++i) {
        std::this_thread::sleep_for(20ms);
        up_ = http::testing::Conn::dial(port_) != nullptr;
      }
      if (!up_) stop();
    }
    EXPECT_TRUE(up_) << "git daemon did not start";
  }
  ~GitDaemon() { stop(); }
  std::string url() const { return "git://127.0.0.1:" + std::to_string(port_); }

 private:
  void stop() {
    cancel_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  static uint16_t freePort() {
    http::Server probe([](http::Request&, http::Response&) {});
    auto st = probe.listen("127.0.0.1", 0);
    return st ? probe.port() : 0;
  }

  uint16_t port_ = 0;
  bool up_ = false;
  Canceler cancel_;
  std::thread thread_;
};

class RunnerDb : public farmer::testing::SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    home_ = scratch_.dir() + "/home";
    std::filesystem::create_directories(home_);
    repo_ = std::make_unique<BareRepo>(scratch_.dir() + "/git", "web");
    // An address of the farmer's kind, so RUNNER_TOKEN and its credential helper are in play.
    git_ = std::make_unique<GitDaemon>(scratch_.dir() + "/git");
  }

  // The runner's environment; extra entries win.
  std::vector<std::string> runnerEnv(const LiveFarmer& f, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {
        "FARMER_URL=" + f.url(),
        "FARMER_GIT_URL=" + git_->url() + "/",
        "BOX_TOKEN=" + std::string(kBoxToken),
        "RUNNER_TOKEN=" + std::string(kRunnerToken),
        "HOME=" + home_,
        "JOB_TIMEOUT=20s",
        "KELVANE_RUNNER_PING=200ms",
        "KELVANE_RUNNER_POLL_RETRY=100ms",
        "KELVANE_RUNNER_FETCH_RETRY=100ms",
        "KELVANE_RUNNER_REPORT_BACKOFF=50ms",
    };
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::unique_ptr<RunnerProcess> startRunner(const LiveFarmer& f, std::string name,
                                             std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "RUNNER_SLOT=" + name);
    return std::make_unique<RunnerProcess>(scratch_.dir() + "/" + name + ".log",
                                           runnerEnv(f, std::move(extra)));
  }

  // A commit of the files on the branch of change num, which is made the change's head.
  std::string pushChange(int64_t num, const std::map<std::string, std::string>& files) {
    std::string branch = "change-" + std::to_string(num);
    std::string sha = repo_->commit(files, branch);
    if (count("SELECT 1 FROM change WHERE num = $1", {num}) == 0) {
      seedChanges({{num, branch, sha}});
    } else {
      must("UPDATE change SET head = $2 WHERE repo = 'web' AND num = $1", {num, sha});
    }
    return sha;
  }

  struct Result {
    std::string state, desc, output;
    int64_t elapsedMS = 0;
  };
  // The stored result of the check, waiting for it up to within.
  std::optional<Result> waitResult(const std::string& sha, const std::string& dir,
                                   const std::string& name, std::chrono::seconds within = 60s) {
    auto end = Clock::now() + within;
    while (Clock::now() < end) {
      db::Rows rows = must(
          "SELECT r.state, r.descr, r.elapsed_ms, o.data FROM result r "
          "LEFT JOIN output o ON o.run_id = r.run_id "
          "WHERE r.repo = 'web' AND r.sha = $1 AND r.dir = $2 AND r.name = $3",
          {sha, dir, name});
      if (!rows.empty()) {
        Result r{rows[0].text(0), rows[0].text(1), "", rows[0].int64(2)};
        if (!rows[0].isNull(3)) r.output = rows[0].bytes(3);
        return r;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Waits until the file exists; false after within.
  static bool waitFile(const std::string& path, std::chrono::seconds within = 60s) {
    auto end = Clock::now() + within;
    while (!std::filesystem::exists(path)) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  Scratch scratch_;
  std::string home_;
  std::unique_ptr<BareRepo> repo_;
  std::unique_ptr<GitDaemon> git_;
};

}  // namespace kelvane::runner::testing
