// The whole local stack for the benchmarks that push through it (scripts/stack: PostgreSQL,
// the farmer, nginx with git's HTTP backend, runners), and what they do on it alike: run
// commands, push as the service account "bench", wait for the runners' boxes.
#pragma once

#include <fmt/core.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "db/pool.h"
#include "farmer/accounts/accounts.h"
#include "farmer/accounts/tokens.h"
#include "farmer/queries.h"
#include "stack.h"

namespace kelvane::bench {

// Runs cmd; its standard output, trimmed, or an error naming the command, with its standard
// error.
inline Result<std::string> runCommand(const Command& cmd) {
  ProcessResult r = runProcess(Context::background(), cmd);
  if (!r.ok()) {
    std::string what;
    for (const auto& a : cmd.argv) what += (what.empty() ? "" : " ") + a;
    return fail(fmt::format("{}: {}: {}", what, r.status.error().message(), trimSpace(r.err)));
  }
  return std::string(trimSpace(r.out));
}

// git args in dir, committing as "bench <bench@example.com>", env added to its environment.
inline Result<std::string> gitIn(const std::string& dir, std::vector<std::string> args,
                                 std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {"git", "-c", "user.name=bench", "-c",
                                   "user.email=bench@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand({.argv = std::move(argv), .dir = dir, .env = std::move(env)});
}

// The kelvane a stack runs: KELVANE_BIN from the environment (another build, to compare with),
// else fallback (this build's).
inline std::string kelvaneBin(const std::string& fallback) {
  const char* env = ::getenv("KELVANE_BIN");
  return env != nullptr && *env != '\0' ? env : fallback;
}

// The whole stack with its state in dir/state, stopped when destroyed (the directory itself
// belongs to the caller's Scratch, made for everyone to enter).
class WholeStack {
 public:
  explicit WholeStack(std::string dir) : dir_(std::move(dir)) {}
  WholeStack(const WholeStack&) = delete;
  WholeStack& operator=(const WholeStack&) = delete;
  ~WholeStack() {
    if (started_) (void)stackShell(state(), "stack_stop \"$1\"");
  }
  std::string state() const { return dir_ + "/state"; }

  // Starts it on free ports with bin as its kelvane and the given number of runners, and reads
  // its settings.
  Status start(const std::string& bin, int runners) {
    started_ = true;
    auto r = stackShell(state(), "stack_start \"$1\" 2>&1",
                        {"KELVANE_BIN=" + bin, "KELVANE_RUNNERS=" + std::to_string(runners),
                         "KELVANE_FRONT_PORT=0", "KELVANE_FARMER_PORT=0", "KELVANE_PG_PORT=0"});
    if (!r) return fail("starting the stack", r.error());
    std::ifstream in(state() + "/env");
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return {};
  }
  // A setting of STATE/env (FARMER_URL, FARMER_GIT_URL, DATABASE_URL, GIT_ROOT...), or "".
  std::string env(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? "" : it->second;
  }
  // The process ids of runner slots 1..runners that have one.
  std::vector<int> runnerPids(int runners) const {
    std::vector<int> out;
    for (int i = 1; i <= runners; ++i) {
      std::ifstream in(state() + "/run/runner-" + std::to_string(i) + ".pid");
      int pid = 0;
      if (in >> pid) out.push_back(pid);
    }
    return out;
  }

  // Waits until at least n boxes have announced themselves, for at most within.
  static Status waitBoxes(const Context& ctx, db::Querier& db, int n, std::chrono::seconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto rows = db.query(ctx, farmer::sql("fetch_boxes"), {});
      if (!rows) return fail(rows.error());
      if (static_cast<int>(rows->size()) >= n) return {};
      if (std::chrono::steady_clock::now() > until) {
        return fail("the runners did not all announce themselves");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A new token of the service account "bench".
  static Result<std::string> benchToken(const Context& ctx, db::Querier& db) {
    auto account = farmer::accounts::findServiceAccount(ctx, db, "bench");
    if (!account) return fail(account.error());
    return farmer::accounts::createToken(ctx, db, account->ID);
  }
  // The address pushes of the repo slug go to, with the token in it.
  std::string remote(const std::string& token, const std::string& slug) const {
    std::string gitURL = env("FARMER_GIT_URL");
    return "http://bench:" + token + "@" + gitURL.substr(gitURL.find("://") + 3) + "/" + slug +
           ".git";
  }

 private:
  std::string dir_;
  bool started_ = false;
  std::map<std::string, std::string> env_;
};

}  // namespace kelvane::bench
