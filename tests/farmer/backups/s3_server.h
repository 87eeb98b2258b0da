// A real S3-compatible server for tests: s3rver on a loopback port, keeping its bucket in a
// directory of the test's, stopped and started again on the same port to stand for an outage
// of the object store. Objects are reached through the shipped storage program (deploy/r2).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "farmer/backups/object_storage.h"

namespace kelvane::farmer::backups::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kBucket = "backups";

class S3Server {
 public:
  // dir: where the server keeps its objects and its log.
  explicit S3Server(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  ~S3Server() { stop(); }

  // Starts the server (on the port it had before, if any) and waits until it listens.
  ::testing::AssertionResult start() {
    if (!fs::exists(KELVANE_S3RVER)) {
      return ::testing::AssertionFailure()
             << KELVANE_S3RVER << " is missing: scripts/test installs it (npm s3rver)";
    }
    const fs::path log = dir_ / "s3rver.log";
    fs::remove(log);
    const std::string port = std::to_string(port_);
    const std::string data = (dir_ / "data").string();
    const std::string bucket(kBucket);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      (void)out;
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      ::setenv("NODE_OPTIONS", "--openssl-legacy-provider", 1);
      ::execl(KELVANE_S3RVER, KELVANE_S3RVER, "-d", data.c_str(), "-a", "127.0.0.1", "-p",
              port.c_str(), "-s", "--configure-bucket", bucket.c_str(), nullptr);
      ::_exit(127);
    }
    static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      std::smatch m;
      if (std::regex_search(text, m, listening)) {
        port_ = std::stoi(m[1]);
        return ::testing::AssertionSuccess();
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return ::testing::AssertionFailure() << "s3rver ended: " << text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure() << "s3rver did not listen within a minute";
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The four storage settings that reach this server's bucket.
  std::vector<std::string> settings() const {
    return {"R2_ENDPOINT=" + endpoint(), "R2_BUCKET=" + std::string(kBucket),
            "R2_ACCESS_KEY_ID=S3RVER", "R2_SECRET_ACCESS_KEY=S3RVER"};
  }

  // Object storage through program (the shipped one by default).
  ObjectStorage storage(std::string program = KELVANE_R2) const {
    return ObjectStorage(
        {.program = std::move(program), .settings = settings(), .passed = passedEnvironment()});
  }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kelvane::farmer::backups::testing
