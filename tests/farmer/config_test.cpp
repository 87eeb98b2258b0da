/*
 * Runs loadConfig on environments kept in maps and checks either the exact error message or the
 * settings that come out. Tests start from good(), a small environment that loads, and lay their
 * own variables over it using with(). Since a bad environment yields one message, cases with two
 * mistakes also pin which check runs first. The spellings of booleans are tested on parseBool
 * directly.
 */
#include "farmer/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http/request.h"
#include "http/response.h"

namespace kelvane::farmer {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// The smallest environment these tests load: three secrets that are neither empty nor REPLACE_ME,
// and a URL that parses. DefaultsAndValues loads it unchanged, so a new required variable has to
// be added here as well.
Vars good() {
  return {{"SECURE_KEY", "k"},
          {"BOX_TOKEN", "b"},
          {"PUSH_TOKEN", "p"},
          {"FARMER_URL", "https://kelvane.example.com"}};
}

// Works on its own copy of v, so the base is left alone. It can replace or add a variable but not
// remove one; tests that need one unset give it an empty value, which loadConfig reports as unset.
Vars with(Vars v, const Vars& changes) {
  for (const auto& [k, val] : changes) v[k] = val;
  return v;
}

TEST(LoadConfig, RefusesBadEnvironmentsWithTheirMessage) {
  struct Case {
    const char* name;
    Vars env;
    // The whole message, compared exactly, so a change of wording in loadConfig has to be made
    // here too.
    std::string want;
  };
  // The checks run in the order secrets, URL, R2, DUMP, and a case with two mistakes pins each
  // step. Names are listed in a fixed order and not the map's: SECURE_KEY comes before BOX_TOKEN,
  // and R2_ENDPOINT before R2_BUCKET. The long socket path is a slash and 107 letters, 108 bytes,
  // one over the limit. A duration of "30" fails for want of a unit, while "0s" parses and then
  // fails the 1ms minimum.
  const Case cases[] = {
      {"nothing set",
       {},
       "unset, and each one authenticates something: SECURE_KEY, BOX_TOKEN, PUSH_TOKEN"},
      {"unset and placeholder", with(good(), {{"BOX_TOKEN", ""}, {"PUSH_TOKEN", "REPLACE_ME"}}),
       "unset, and each one authenticates something: BOX_TOKEN; still the example file's "
       "REPLACE_ME: PUSH_TOKEN"},
      {"secure key placeholder", with(good(), {{"SECURE_KEY", "REPLACE_ME"}}),
       "still the example file's REPLACE_ME: SECURE_KEY"},
      {"two placeholders",
       with(good(), {{"SECURE_KEY", "REPLACE_ME"}, {"PUSH_TOKEN", "REPLACE_ME"}}),
       "still the example file's REPLACE_ME: SECURE_KEY, PUSH_TOKEN"},
      // The secrets are checked before the URL.
      {"secrets before URL", with(good(), {{"BOX_TOKEN", ""}, {"FARMER_URL", "::"}}),
       "unset, and each one authenticates something: BOX_TOKEN"},
      {"bad URL port", with(good(), {{"FARMER_URL", "http://x:port"}}),
       "FARMER_URL: parse \"http://x:port\": invalid port \":port\" after host"},
      {"URL with a blank in its host", with(good(), {{"FARMER_URL", "http://a b"}}),
       "FARMER_URL: parse \"http://a b\": invalid character \" \" in host name"},
      {"URL without scheme", with(good(), {{"FARMER_URL", "://x"}}),
       "FARMER_URL: parse \"://x\": missing protocol scheme"},
      {"URL with control character", with(good(), {{"FARMER_URL", "http://x/\n"}}),
       "FARMER_URL: parse \"http://x/\\n\": net/url: invalid control character in URL"},
      {"URL before R2", with(good(), {{"FARMER_URL", "%zz"}, {"R2_BUCKET", "b"}}),
       "FARMER_URL: parse \"%zz\": invalid URL escape \"%zz\""},
      {"R2 half-configured", with(good(), {{"R2_BUCKET", "b"}, {"R2_ENDPOINT", "e"}}),
       "R2 backup is half-configured: R2_ENDPOINT, R2_BUCKET set, but all of R2_ENDPOINT, "
       "R2_BUCKET, R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY must be"},
      {"R2 before DUMP", with(good(), {{"R2_SECRET_ACCESS_KEY", "s"}, {"DUMP", "yes"}}),
       "R2 backup is half-configured: R2_SECRET_ACCESS_KEY set, but all of R2_ENDPOINT, "
       "R2_BUCKET, R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY must be"},
      {"DUMP yes", with(good(), {{"DUMP", "yes"}}), "DUMP: parsing \"yes\": invalid syntax"},
      {"bad test knob", with(good(), {{"KELVANE_LONGPOLL_TIMEOUT", "soon"}}),
       "KELVANE_LONGPOLL_TIMEOUT: time: invalid duration \"soon\""},
      {"connection limit not a number", with(good(), {{"KELVANE_MAX_CONNECTIONS", "lots"}}),
       "KELVANE_MAX_CONNECTIONS: parsing \"lots\": invalid syntax"},
      {"connection limit zero", with(good(), {{"KELVANE_MAX_CONNECTIONS", "0"}}),
       "KELVANE_MAX_CONNECTIONS: must be positive"},
      {"test hooks not a boolean", with(good(), {{"KELVANE_TEST_HOOKS", "yes"}}),
       "KELVANE_TEST_HOOKS: parsing \"yes\": invalid syntax"},
      {"front named by host name", with(good(), {{"KELVANE_FRONT_ADDRESSES", "10.0.0.5, proxy"}}),
       "KELVANE_FRONT_ADDRESSES: \"proxy\" is not an IP address"},
      {"front on loopback", with(good(), {{"KELVANE_FRONT_ADDRESSES", "10.0.0.5 ::1"}}),
       "KELVANE_FRONT_ADDRESSES: \"::1\" is loopback, which every local process can use; a "
       "front on this host reaches the farmer through KELVANE_LISTEN_SOCKET"},
      {"socket path relative", with(good(), {{"KELVANE_LISTEN_SOCKET", "run/farmer.sock"}}),
       "KELVANE_LISTEN_SOCKET: \"run/farmer.sock\" is not an absolute path of at most 107 bytes"},
      {"socket path too long",
       with(good(), {{"KELVANE_LISTEN_SOCKET", "/" + std::string(107, 'a')}}),
       "KELVANE_LISTEN_SOCKET: \"/" + std::string(107, 'a') +
           "\" is not an absolute path of at most 107 bytes"},
      {"socket group without a socket", with(good(), {{"KELVANE_LISTEN_SOCKET_GROUP", "www-data"}}),
       "KELVANE_LISTEN_SOCKET_GROUP: set without KELVANE_LISTEN_SOCKET"},
      {"statement limit not a duration", with(good(), {{"KELVANE_DB_STATEMENT_TIMEOUT", "30"}}),
       "KELVANE_DB_STATEMENT_TIMEOUT: time: missing unit in duration \"30\""},
      {"connect limit zero", with(good(), {{"KELVANE_DB_CONNECT_TIMEOUT", "0s"}}),
       "KELVANE_DB_CONNECT_TIMEOUT: must be 1ms or more"},
  };
  for (const auto& c : cases) {
    auto cfg = loadConfig(mapEnv(c.env));
    // Ends the test at an environment that was wrongly accepted, since there would be no error to
    // read on the next line. A wrong message only marks its case and lets the rest run.
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().message(), c.want) << c.name;
  }
}

TEST(LoadConfig, DefaultsAndValues) {
  // Nothing optional is set, so the values below are the defaults.
  auto cfg = loadConfig(mapEnv(good()));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->port, "1994");
  EXPECT_EQ(cfg->gitRoot, "/srv/git");
  // Derived from gitRoot, not set by itself: with GIT_ROOT at /var/git further down, it becomes
  // /var/git/.github-credentials.
  EXPECT_EQ(cfg->credFile, "/srv/git/.github-credentials");
  EXPECT_EQ(cfg->listenHost, "");
  EXPECT_FALSE(cfg->dumpReqs);
  EXPECT_FALSE(cfg->r2Backup);
  EXPECT_TRUE(cfg->r2Settings.empty());
  EXPECT_EQ(cfg->timing.longPoll, std::chrono::seconds(25));
  EXPECT_EQ(cfg->timing.keepAlive, std::chrono::seconds(15));
  EXPECT_EQ(cfg->timing.gcInterval, std::chrono::seconds(10));
  EXPECT_EQ(cfg->timing.listenerRetry, std::chrono::seconds(20));
  EXPECT_EQ(cfg->timing.outputSweep, std::chrono::hours(1));
  EXPECT_EQ(cfg->timing.writeStall, std::chrono::minutes(1));
  EXPECT_EQ(cfg->maxConnections, 10000u);
  EXPECT_EQ(cfg->dbLimits.connect, std::chrono::seconds(10));
  EXPECT_EQ(cfg->dbLimits.statement, std::chrono::seconds(30));
  EXPECT_EQ(cfg->baseURL.host, "kelvane.example.com");

  // Sets all four R2 variables, since some without the others are refused. The durations use
  // different units to show that they are parsed and not read as plain seconds.
  cfg = loadConfig(mapEnv(with(good(), {{"DUMP", "1"},
                                        {"GIT_ROOT", "/var/git"},
                                        {"PORT", "8000"},
                                        {"R2_ENDPOINT", "e"},
                                        {"R2_BUCKET", "b"},
                                        {"R2_ACCESS_KEY_ID", "a"},
                                        {"R2_SECRET_ACCESS_KEY", "s"},
                                        {"KELVANE_LONGPOLL_TIMEOUT", "250ms"},
                                        {"KELVANE_WRITE_STALL", "2s"},
                                        {"KELVANE_MAX_CONNECTIONS", "7000"},
                                        {"KELVANE_DB_CONNECT_TIMEOUT", "1500ms"},
                                        {"KELVANE_DB_STATEMENT_TIMEOUT", "2m"}})));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->dumpReqs);
  EXPECT_TRUE(cfg->r2Backup);
  // Kept as NAME=value strings in the order endpoint, bucket, key id, secret, which is not the
  // sorted order of the map they came from.
  EXPECT_EQ(cfg->r2Settings,
            (std::vector<std::string>{"R2_ENDPOINT=e", "R2_BUCKET=b", "R2_ACCESS_KEY_ID=a",
                                      "R2_SECRET_ACCESS_KEY=s"}));
  EXPECT_EQ(cfg->port, "8000");
  EXPECT_EQ(cfg->credFile, "/var/git/.github-credentials");
  EXPECT_EQ(cfg->timing.longPoll, std::chrono::milliseconds(250));
  EXPECT_EQ(cfg->timing.writeStall, std::chrono::seconds(2));
  EXPECT_EQ(cfg->maxConnections, 7000u);
  // 1500ms must come through whole; cutting it to seconds would give 1000ms and fail here.
  EXPECT_EQ(cfg->dbLimits.connect, std::chrono::milliseconds(1500));
  EXPECT_EQ(cfg->dbLimits.statement, std::chrono::minutes(2));
}

// A merge pause is only ever set with the test hooks on.
TEST(LoadConfig, MergePauseNeedsTestHooks) {
  struct Case {
    std::string name, hooks, pause, want;
  };
  // Without the hooks a pause step is dropped silently, not refused, so a leftover variable does
  // not keep the farmer from starting. An empty KELVANE_TEST_HOOKS counts as off, although
  // parseBool refuses an empty string, so loadConfig has to treat empty as unset before parsing
  // it. With the hooks on, the step is passed on unchecked, even an unknown one such as "push".
  const std::vector<Case> cases = {
      {"unset", "", "", ""},
      {"without hooks", "", "move-base", ""},
      {"hooks off", "0", "move-base", ""},
      {"hooks off, unknown step ignored", "false", "nowhere", ""},
      {"hooks on", "1", "move-base", "move-base"},
      {"hooks on, no step", "true", "", ""},
      // The merge checks its own step names when the farmer starts.
      {"hooks on, no such step", "1", "push", "push"},
  };
  for (const auto& c : cases) {
    auto cfg = loadConfig(mapEnv(
        with(good(), {{"KELVANE_TEST_HOOKS", c.hooks}, {"KELVANE_TEST_MERGE_PAUSE", c.pause}})));
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().message();
    EXPECT_EQ(cfg->mergePauseStep, c.want) << c.name;
  }
}

TEST(LoadConfig, FrontAddressesAndSingleSignOnSettings) {
  auto cfg = loadConfig(mapEnv(good()));
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->frontAddresses.empty());
  // Stays empty when no single sign-on variable is set.
  EXPECT_TRUE(cfg->ssoEnv.empty());
  EXPECT_EQ(cfg->listenSocket, "");

  // The group is given along with the socket because it is refused without one.
  cfg = loadConfig(mapEnv(with(good(), {{"KELVANE_LISTEN_SOCKET", "/run/kelvane/farmer.sock"},
                                        {"KELVANE_LISTEN_SOCKET_GROUP", "www-data"}})));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->listenSocket, "/run/kelvane/farmer.sock");
  EXPECT_EQ(cfg->listenSocketGroup, "www-data");

  // The list mixes a leading blank, a comma and a double blank. Commas and blanks both separate,
  // and runs of them must not produce empty addresses.
  cfg = loadConfig(
      mapEnv(with(good(), {{"KELVANE_FRONT_ADDRESSES", " 10.0.0.5,2001:db8::5  10.0.0.6"},
                           {"WORKOS_CLIENT_ID", "client"},
                           {"WORKOS_ORGANIZATION", ""},
                           {"FAKE_IDP", "1"}})));
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The addresses keep the order in which they were written.
  EXPECT_EQ(cfg->frontAddresses, (std::vector<std::string>{"10.0.0.5", "2001:db8::5", "10.0.0.6"}));
  // WORKOS_ORGANIZATION was set but empty, so it is left out, and later code sees just the
  // variables that hold a value.
  EXPECT_EQ(cfg->ssoEnv, (std::map<std::string, std::string, std::less<>>{
                             {"FAKE_IDP", "1"}, {"WORKOS_CLIENT_ID", "client"}}));
}

TEST(ParseBool, AcceptsExactlyTheTwelveSpellings) {
  // Comparing with true checks two things at once: that the text was accepted and that it means
  // true.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // Compared with false instead of using EXPECT_FALSE, which would also pass if the spelling had
    // been refused.
    EXPECT_EQ(parseBool(f), false) << f;
  }
  // Here EXPECT_FALSE asks whether there is a value at all, so an accepted "false" would fail it.
  // Mixed case such as "tRUE" and surrounding blanks are refused.
  for (const char* bad : {"yes", "tRUE", "", " 1", "on"}) EXPECT_FALSE(parseBool(bad)) << bad;
}

}  // namespace
}  // namespace kelvane::farmer
