// A stand-in for the farmer's JSON API: a loopback server that keeps changes, comments, runs,
// repos and deploys in memory and answers every /api/ route with the statuses, texts and JSON
// the real API gives, so the client is tested against the contract rather than against
// answers written for each test. Tests set its state, read what it saw, and can answer a
// request themselves (a proxy's HTML page, a bare 404).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "http/server.h"

namespace kelvane::client::testing {

struct Seen {
  std::string method, path, query, authorization, contentType, body;
};

struct Answer {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
};

struct StoredComment {
  core::Comment comment;
  std::string change;  // change ID
  std::string author;  // caller name; "" for nobody's
};

struct StoredRun {
  bool running = false;
  std::optional<std::string> output{};  // none: finished without output
};

// How registering a repo goes: ready after this many list polls, or a seed error.
struct Seeding {
  int readyAfterPolls = 1;
  std::string error{};
  std::string refusal{};  // answered 400 to the registration itself
};

class StandInFarmer {
 public:
  // Tokens and the caller each stands for.
  explicit StandInFarmer(std::map<std::string, std::string> tokens = {{"tok-ann", "ann"}});
  ~StandInFarmer();

  std::string url() const;   // http://127.0.0.1:<port>
  std::string host() const;  // 127.0.0.1:<port>

  // Everything below is guarded by mu(); call wake() after changing a change so held waits
  // look again.
  std::mutex& mu() { return mu_; }
  std::vector<core::Change> changes;  // Checks present means the test set them
  std::map<int64_t, StoredComment> comments;
  std::map<int64_t, StoredRun> runs;
  std::vector<core::Repo> repos;
  std::map<std::string, std::string> bareRepos;  // slug -> bare repository holding its branches
  std::vector<core::Service> services;           // Live filled in by the test
  std::vector<core::Deploy> deploys;
  Seeding seeding;
  std::string mergeRefusal;  // answered 409 when set
  std::chrono::milliseconds hold{25000};
  // Answers a request before the API does, when it returns one.
  std::function<std::optional<Answer>(const Seen&)> intercept;

  void wake();
  std::vector<Seen> seen();
  core::Change* find(std::string_view id);  // under mu()

 private:
  Answer serve(const Seen& s, const Context& ctx);
  Answer api(const std::string& caller, const Seen& s, const Context& ctx,
             std::unique_lock<std::mutex>& lock);
  Answer change(const std::string& caller, const Seen& s, std::string_view rest, const Context& ctx,
                std::unique_lock<std::mutex>& lock);
  Answer comment(const std::string& caller, const Seen& s, std::string_view rest);
  Answer checkOutput(const Seen& s, std::string_view rest);
  Answer deploysRoute(const Seen& s);
  Answer reposRoute(const Seen& s);

  std::map<std::string, std::string> tokens_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<Seen> seen_;
  std::map<std::string, int> polls_;  // repo slug -> list polls since registering
  int64_t nextComment_ = 1;
  std::unique_ptr<http::Server> server_;
};

}  // namespace kelvane::client::testing
