/*
 * Checks how loadOptions turns environment variables into the runner's options, and how takeSecret
 * reads a variable and removes it. The loadOptions tests pass in a lookup function over a map, so
 * they neither read nor change the real environment; only the takeSecret test does. Refusals are
 * checked by changing a working set of variables one case at a time and comparing the start of the
 * error message.
 */
#include "runner/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

namespace kelvane::runner {
namespace {

using namespace std::chrono_literals;

// The returned function owns the map, so it outlives the call. A missing name reads as "", which
// makes unset and empty the same to loadOptions; the cases below unset a variable by giving it "".
// std::less<> lets find() take the string_view without building a string.
Env mapEnv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::string {
    auto it = vars.find(name);
    return it == vars.end() ? "" : it->second;
  };
}

TEST(Options, Defaults) {
  auto o = loadOptions(mapEnv({{"FARMER_URL", "http://127.0.0.1:1994"},
                               {"FARMER_GIT_URL", "http://127.0.0.1:8080/git//"},
                               {"HOME", "/home/r"},
                               {"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(o) << o.error().message();
  // Both trailing slashes of the setting are gone.
  EXPECT_EQ(o->gitURL, "http://127.0.0.1:8080/git");
  EXPECT_EQ(o->user, "runner");
  EXPECT_EQ(o->token, "");
  EXPECT_EQ(o->slot, "");
  EXPECT_EQ(o->jobTimeout, 60s);
  EXPECT_EQ(o->path, "/usr/bin:/bin");
  EXPECT_EQ(o->timing.reportBackoff, 1s);
  EXPECT_EQ(o->timing.shortTimeout, 10s);
  EXPECT_EQ(o->timing.longTimeout, 35s);
}

TEST(Options, Settings) {
  auto o = loadOptions(mapEnv({{"FARMER_URL", "http://127.0.0.1:1994"},
                               {"FARMER_GIT_URL", "http://127.0.0.1:8080/git"},
                               {"HOME", "/home/r"},
                               {"BOX_TOKEN", "b"},
                               {"RUNNER_TOKEN", "r"},
                               {"RUNNER_USER", "ci"},
                               {"RUNNER_SLOT", "s1"},
                               {"JOB_TIMEOUT", "1h30m"},
                               {"KELVANE_RUNNER_REPORT_BACKOFF", "20ms"}}));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->boxToken, "b");
  EXPECT_EQ(o->token, "r");
  EXPECT_EQ(o->user, "ci");
  EXPECT_EQ(o->slot, "s1");
  // Units add up: 1h30m is 60 + 30 minutes.
  EXPECT_EQ(o->jobTimeout, 90min);
  EXPECT_EQ(o->timing.reportBackoff, 20ms);
}

TEST(Options, Refusals) {
  // Enough for loadOptions to succeed, so a refusal below comes from the case's own changes.
  const std::map<std::string, std::string, std::less<>> good = {
      {"FARMER_URL", "http://127.0.0.1:1994"},
      {"FARMER_GIT_URL", "http://127.0.0.1:8080/git"},
      {"HOME", "/home/r"}};
  // want is only the beginning of the message, which leaves room for the parser's own wording
  // after "farmer/git". The long token has 1025 bytes, one past the limit of 1024.
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> changes;
    std::string want;
  } cases[] = {
      {"no farmer", {{"FARMER_URL", ""}}, "FARMER_URL is not set"},
      {"bad job timeout",
       {{"JOB_TIMEOUT", "10"}},
       "JOB_TIMEOUT: time: missing unit in duration \"10\""},
      {"zero job timeout", {{"JOB_TIMEOUT", "0s"}}, "JOB_TIMEOUT must be positive"},
      {"token with a git URL that is no URL",
       {{"RUNNER_TOKEN", "t"}, {"FARMER_GIT_URL", "farmer/git"}},
       "FARMER_GIT_URL: parse \"farmer/git\": "},
      {"example box token",
       {{"BOX_TOKEN", "REPLACE_ME"}},
       "BOX_TOKEN is still the example file's REPLACE_ME"},
      {"example runner token",
       {{"RUNNER_TOKEN", "REPLACE_ME"}},
       "RUNNER_TOKEN is still the example file's REPLACE_ME"},
      {"no home", {{"HOME", ""}}, "HOME is not set; the work directories live under it"},
      {"slot with a slash",
       {{"RUNNER_SLOT", "../x"}},
       "RUNNER_SLOT must be a plain name, not a path"},
      {"root as home", {{"HOME", "/"}}, "HOME must be an absolute path other than /, not /"},
      {"relative home", {{"HOME", "r"}}, "HOME must be an absolute path other than /, not r"},
      {"sandbox neither on nor off",
       {{"RUNNER_SANDBOX", "no"}},
       "RUNNER_SANDBOX must be on or off, not no"},
      {"token with a line feed",
       {{"RUNNER_TOKEN", "t\npassword=x"}},
       "RUNNER_TOKEN has a control character"},
      {"user with a line feed", {{"RUNNER_USER", "u\nx"}}, "RUNNER_USER has a control character"},
      {"token too long",
       {{"RUNNER_TOKEN", std::string(1025, 't')}},
       "RUNNER_TOKEN is longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so no change carries over to the next.
    auto vars = good;
    for (const auto& [k, v] : c.changes) vars[k] = v;
    auto o = loadOptions(mapEnv(vars));
    // Must stop the test here, since error() below needs a failed result.
    ASSERT_FALSE(o) << c.name;
    EXPECT_TRUE(o.error().message().starts_with(c.want)) << c.name << ": " << o.error().message();
  }
  // The sandbox is on unless the value is exactly "off"; other words, such as "no" above, are
  // refused rather than taken as either.
  for (auto [value, want] : {std::pair{"", true}, {"on", true}, {"off", false}}) {
    auto vars = good;
    vars["RUNNER_SANDBOX"] = value;
    auto o = loadOptions(mapEnv(vars));
    ASSERT_TRUE(o) << value;
    EXPECT_EQ(o->sandbox, want) << value;
  }
  // Without a token, the git URL is not looked at.
  auto vars = good;
  // The same value is refused above, where RUNNER_TOKEN is set.
  vars["FARMER_GIT_URL"] = "farmer/git";
  EXPECT_TRUE(loadOptions(mapEnv(vars)));
}

TEST(Options, TakeSecretRemovesTheVariable) {
  ::setenv("KELVANE_TEST_SECRET", "hunter2", 1);
  EXPECT_EQ(takeSecret("KELVANE_TEST_SECRET"), "hunter2");
  // Null, not "": the variable is gone from the environment, so a process started later does not
  // inherit it. A second take therefore finds nothing.
  EXPECT_EQ(::getenv("KELVANE_TEST_SECRET"), nullptr);
  EXPECT_EQ(takeSecret("KELVANE_TEST_SECRET"), "");
}

}  // namespace
}  // namespace kelvane::runner
