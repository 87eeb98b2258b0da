// What `kelvane login` reads: the farmer's environment file and its own environment.
#include "farmer/accounts/login_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kelvane::farmer::accounts {
namespace {

using ::testing::StartsWith;

// Checks how settings are gathered for the login command, and which failures it reports before any
// database work. EnvFile puts text in a temporary file for the length of a test, and env() turns a
// map into the lookup function that loginEnv and LoginCode take. Together they let a test set the
// process environment and the farmer's file independently, without touching the real ones.
class EnvFile {
 public:
  explicit EnvFile(std::string_view text) {
    char tmpl[] = "/tmp/kelvane-env-XXXXXX";
    // mkstemp creates the file and writes its final name into tmpl, so the array must be writable
    // and is copied to path_ only afterwards.
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path_ = tmpl;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test reads the file.
    std::ofstream(path_) << text;
  }
  ~EnvFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::function<std::string(std::string_view)> env(EnvMap vars) {
  // The closure owns its map, so it stays usable after the argument is gone. A missing name yields
  // an empty string, which makes unset and empty look the same to the reader.
  return [vars = std::move(vars)](std::string_view k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ReadEnvFile, NameEqualsValueLines) {
  EnvFile f(
      "# the farmer\n"
      "  DATABASE_URL = postgres://k@db/k  \n"
      "\n"
      "   # indented comment = no\n"
      "no equals sign\n"
      "SECURE_KEY=\"quoted\"'\n"
      "FARMER_URL='https://k.example/'\n"
      "EMPTY=\n"
      "A=first\n"
      "A=second=with=equals\n");
  auto got = readEnvFile(f.path());
  ASSERT_TRUE(got) << got.error().message();
  // Names and values are trimmed, and quote characters at the ends go even when unpaired, as in
  // "quoted"'. The split is at the first equals sign, a repeated name keeps its last value, and an
  // empty value is still an entry.
  EXPECT_EQ(*got, (EnvMap{{"DATABASE_URL", "postgres://k@db/k"},
                          {"SECURE_KEY", "quoted"},
                          {"FARMER_URL", "https://k.example/"},
                          {"EMPTY", ""},
                          {"A", "second=with=equals"}}));
}

TEST(LoginEnv, TheEnvironmentFirstThenTheFarmersFile) {
  EnvFile f("DATABASE_URL=postgres://file\nSECURE_KEY=file-key\nFARMER_URL=https://file\n");
  auto own = loginEnv(env({{"DATABASE_URL", "postgres://env"}}), f.path());
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["DATABASE_URL"], "postgres://env");
  EXPECT_EQ((*own)["SECURE_KEY"], "") << "the file is not read when DATABASE_URL is set";

  // Without DATABASE_URL in the environment the file is read, yet a name set in both places keeps
  // the environment's value: env-key wins over file-key.
  auto mixed = loginEnv(env({{"SECURE_KEY", "env-key"}}), f.path());
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (EnvMap{{"DATABASE_URL", "postgres://file"},
                            {"SECURE_KEY", "env-key"},
                            {"FARMER_URL", "https://file"}}));
}

TEST(LoginEnv, SaysWhereItRunsWhenThereIsNoDatabase) {
  auto missing = loginEnv(env({}), "/nonexistent/kelvane-farmer.env");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "kelvane login runs on the farmer VM: DATABASE_URL is unset, and reading "
            "/nonexistent/kelvane-farmer.env: open /nonexistent/kelvane-farmer.env: no such file "
            "or directory");
  // This file can be read but lacks the setting, so the message ends differently from the one for
  // a file that fails to open.
  EnvFile f("SECURE_KEY=k\n");
  auto none = loginEnv(env({}), f.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message(),
      "kelvane login runs on the farmer VM: DATABASE_URL is unset, and " + f.path() + " has none");
}

TEST(LoginCode, RefusesBeforeConnecting) {
  std::ostringstream out;
  struct Case {
    std::string email;
    EnvMap vars;
    std::string want;
  };
  // The blank address must fail on usage before the database URL matters. The second case points
  // at port 1 on the loopback address, with a two-second limit on the wait.
  const Case cases[] = {
      {"  ", {{"DATABASE_URL", "postgres://x"}}, "usage: kelvane login <email>"},
      {"ann@example.com",
       {{"DATABASE_URL", "postgres://kelvane@127.0.0.1:1/none?connect_timeout=2"}},
       "login connect: "},
  };
  for (const auto& c : cases) {
    Status st = LoginCode(c.email, env(c.vars), out, "/nonexistent/env");
    ASSERT_FALSE(st) << c.email;
    // Only the prefix is compared, because the rest of a connection error is the database client's
    // own wording.
    EXPECT_THAT(st.error().message(), StartsWith(c.want));
  }
  // No refusal may print part of a link.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kelvane::farmer::accounts
