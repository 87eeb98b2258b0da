// The real runner against a served farmer and PostgreSQL: checks and their outcomes, live
// output, lost reports and a farmer that goes away.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "runner_fixture.h"

namespace kelvane::runner::testing {
namespace {

using http::testing::Conn;
using namespace std::string_literals;

// Whether no process runs with this command line (arguments separated by zero bytes), within.
bool noProcess(const std::string& cmdline, std::chrono::seconds within = 10s) {
  auto end = Clock::now() + within;
  for (;;) {
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string text = readFile(e.path().string() + "/cmdline");
      if (text.starts_with(cmdline + '\0')) found = true;
    }
    if (!found) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool processGone(pid_t pid, std::chrono::seconds within = 10s) {
  auto end = Clock::now() + within;
  while (Clock::now() < end) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos || stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(RunnerDb, ChecksAndTheirOutcomes) {
  const std::string sha = pushChange(
      1, {{"Checkfile",
           "ok: echo hello from $PWD\n"
           "slow: sleep 61.2173 & echo started; sleep 60\n"
           "big: head -c 6291456 /dev/zero | tr '\\0' x\n"
           "secrets: env; echo ---; cat /proc/[0-9]*/environ | tr '\\0' '\\n'; echo; cat "
           "/proc/[0-9]*/comm\n"},
          {"sub/Checkfile",
           "compile: echo \"$PWD/src/a.c:9: warning: meh\"; echo \"$PWD/src/a.c:12: bad thing\"; "
           "exit 1\n"}});
  queue(sha, "/", {"ok", "slow", "big", "secrets", "nosuch"});
  queue(sha, "/sub", {"compile"});
  LiveFarmer farmer(url());
  auto runner = startRunner(farmer, "one", {"JOB_TIMEOUT=2s"});
  const std::string repoDir = home_ + "/runner/one/ws/src/web";

  auto ok = waitResult(sha, "/", "ok");
  ASSERT_TRUE(ok) << runner->log();
  EXPECT_EQ(ok->state, "success");
  EXPECT_TRUE(std::regex_match(ok->desc, std::regex(R"(\d+\.\ds)"))) << ok->desc;
  EXPECT_TRUE(ok->output.starts_with("starting job {web " + sha + " / ok}\nrunner host "))
      << ok->output;
  EXPECT_NE(ok->output.find("\nsetup ok "), std::string::npos) << ok->output;
  EXPECT_NE(ok->output.find("\ncd " + repoDir + "\necho hello from $PWD\nhello from " + repoDir +
                            "\n" + ok->desc + "\n"),
            std::string::npos)
      << ok->output;

  auto compile = waitResult(sha, "/sub", "compile");
  ASSERT_TRUE(compile) << runner->log();
  EXPECT_EQ(compile->state, "failure");
  EXPECT_EQ(compile->desc, "exit status 1: src/a.c:12: bad thing");
  // The deepest directory goes first, so this one made the clone.
  EXPECT_NE(compile->output.find(" clone="), std::string::npos) << compile->output;

  auto slow = waitResult(sha, "/", "slow");
  ASSERT_TRUE(slow) << runner->log();
  EXPECT_EQ(slow->state, "error");
  EXPECT_EQ(slow->desc, "canceled automatically: context deadline exceeded: signal: killed");
  EXPECT_NE(slow->output.find("\nstarted\n"), std::string::npos) << slow->output;
  // The check's own children went with it.
  EXPECT_TRUE(
      noProcess("sleep\0"
                "61.2173"s));

  auto nosuch = waitResult(sha, "/", "nosuch");
  ASSERT_TRUE(nosuch) << runner->log();
  EXPECT_EQ(nosuch->state, "error");
  EXPECT_EQ(nosuch->desc, "cannot find Checkfile entry nosuch");
  EXPECT_NE(nosuch->output.find("\ncannot find Checkfile entry nosuch\n"), std::string::npos);

  auto big = waitResult(sha, "/", "big");
  ASSERT_TRUE(big) << runner->log();
  EXPECT_EQ(big->state, "success");
  {
    // What came before the x's, and the description line after them.
    const size_t preamble = big->output.find("xxxx");
    ASSERT_NE(preamble, std::string::npos);
    const size_t descLine = big->desc.size() + 1;
    const size_t total = preamble + (6 << 20) + descLine;
    const std::string note = fmt::format("\n[... {} bytes truncated ...]\n", total - (5 << 20));
    ASSERT_EQ(big->output.size(), (1 << 20) + note.size() + (4 << 20));
    EXPECT_EQ(big->output.substr(1 << 20, note.size()), note);
    EXPECT_EQ(big->output.substr(preamble, (1 << 20) - preamble),
              std::string((1 << 20) - preamble, 'x'));
    EXPECT_EQ(big->output.substr(big->output.size() - descLine), big->desc + "\n");
    EXPECT_EQ(big->output.find_first_not_of('x', (1 << 20) + note.size()),
              big->output.size() - descLine);
  }

  auto secrets = waitResult(sha, "/", "secrets");
  ASSERT_TRUE(secrets) << runner->log();
  EXPECT_EQ(secrets->state, "success") << secrets->output;
  EXPECT_EQ(secrets->output.find(kBoxToken), std::string::npos) << secrets->output;
  EXPECT_EQ(secrets->output.find(kRunnerToken), std::string::npos) << secrets->output;
  // The check read every process it can see: its sandbox's, no runner among them.
  const size_t parentPart = secrets->output.find("\n---\n");
  ASSERT_NE(parentPart, std::string::npos);
  EXPECT_NE(secrets->output.find("\nbwrap\n", parentPart), std::string::npos);
  EXPECT_EQ(secrets->output.find("\nkelvane\n", parentPart), std::string::npos);
  const std::string ownEnv = secrets->output.substr(0, parentPart);
  EXPECT_EQ(ownEnv.find("\nBOX_TOKEN="), std::string::npos) << ownEnv;
  EXPECT_EQ(ownEnv.find("\nRUNNER_TOKEN="), std::string::npos) << ownEnv;
  EXPECT_NE(ownEnv.find("\nGOBIN=" + home_ + "/bin\n"), std::string::npos) << ownEnv;
  EXPECT_NE(ownEnv.find("\nPATH=" + home_ + "/bin:" + repoDir + "/bin:"), std::string::npos)
      << ownEnv;

  // Every job's output file is gone.
  EXPECT_TRUE(std::filesystem::is_empty(home_ + "/runner/one/out"));
}

TEST_F(RunnerDb, ALiveStreamFollowsTheRunningCheck) {
  // The repo's tool directory is the check's $HOME/bin.
  const std::string go = home_ + "/tools/web/go";
  const std::string sha =
      pushChange(1, {{"Checkfile",
                      "live: printf 'line%s\\n' 1; while [ ! -e $HOME/bin/go ]; "
                      "do sleep 0.05; done; printf 'line%s\\n' 2\n"}});
  LiveFarmer farmer(url());
  auto runner = startRunner(farmer, "one");

  Conn viewer(farmer.port());
  viewer.send("GET /live-stream/web/" + sha + "/live HTTP/1.1\r\nHost: t\r\n\r\n");
  queue(sha, "/", {"live"});
  // line1 arrives while the check is still waiting to print line2.
  std::string got = viewer.readUntil("line1", 30s);
  ASSERT_NE(got.find("line1"), std::string::npos) << got << runner->log();
  EXPECT_EQ(got.find("line2"), std::string::npos);
  std::ofstream(go) << "";
  got += viewer.readUntil("event: done", 30s);
  const size_t line2 = got.find("line2"), done = got.find("event: done");
  ASSERT_NE(line2, std::string::npos) << got;
  ASSERT_NE(done, std::string::npos) << got;
  EXPECT_LT(line2, done);
  // The description, appended last, reached the viewer before done.
  auto result = waitResult(sha, "/", "live");
  ASSERT_TRUE(result);
  EXPECT_NE(got.find(result->desc + "\\n"), std::string::npos) << got;
}

TEST_F(RunnerDb, AReportTheFarmerRefusesIsRetriedThenTheJobRunsAgain) {
  const std::string sha = pushChange(1, {{"Checkfile", "test: echo run >> $HOME/bin/runs\n"}});
  // Storing any result fails: the farmer answers 500.
  must(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'disk full'; END $$");
  must("CREATE TRIGGER refuse BEFORE INSERT ON result FOR EACH ROW EXECUTE FUNCTION refuse()");
  LiveFarmer farmer(url());
  auto runner = startRunner(farmer, "one");
  queue(sha, "/", {"test"});

  auto end = Clock::now() + 60s;
  while (runner->log().find("status=success error=\"500 POST /box-runstatus\"") ==
             std::string::npos &&
         Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(runner->log().find("status=success error=\"500 POST /box-runstatus\""),
            std::string::npos)
      << runner->log();
  must("DROP TRIGGER refuse ON result");
  auto result = waitResult(sha, "/", "test");
  ASSERT_TRUE(result) << runner->log();
  EXPECT_EQ(result->state, "success");
  // It ran once for the lost report and at least once more for the stored one.
  std::string runs = readFile(home_ + "/tools/web/runs");
  EXPECT_GE(runs.size(), std::string("run\nrun\n").size()) << runs;
  EXPECT_EQ(count("SELECT 1 FROM job"), 0);
}

TEST_F(RunnerDb, AStoppedRunnerEndsItsCheckAndReportsNothing) {
  const std::string sha = pushChange(
      1, {{"Checkfile",
           "hold: sleep 300.4417 & setsid sleep 300.4418 & "
           "until grep -qs '300[.]4418' /proc/[0-9]*/cmdline; do sleep 0.01; done; "
           "echo holding > $HOME/bin/holding; wait\n"}});
  queue(sha, "/", {"hold"});
  LiveFarmer farmer(url());
  auto runner = startRunner(farmer, "one");
  ASSERT_TRUE(waitFile(home_ + "/tools/web/holding")) << runner->log();
  EXPECT_FALSE(
      noProcess("sleep\0"
                "300.4418"s,
                0s));

  ASSERT_EQ(::kill(runner->pid(), SIGTERM), 0);
  EXPECT_TRUE(processGone(runner->pid())) << runner->log();
  // The check and what it started went with the runner, even what left its process group.
  EXPECT_TRUE(
      noProcess("sleep\0"
                "300.4417"s))
      << runner->log();
  EXPECT_TRUE(
      noProcess("sleep\0"
                "300.4418"s))
      << runner->log();
  EXPECT_NE(runner->log().find("stopped box " + runner->boxID()), std::string::npos)
      << runner->log();
  // Stopping is not the check's failure: nothing was stored for it, and the job stays with the
  // farmer to run again.
  EXPECT_EQ(count("SELECT 1 FROM result WHERE repo = 'web' AND sha = $1", {sha}), 0)
      << runner->log();
  EXPECT_FALSE(std::filesystem::exists(std::string("/tmp/gitconfig-") + runner->boxID()));
}

TEST_F(RunnerDb, ARunnerKeepsItsCheckWhileTheFarmerIsGoneAndRunsOneAtATime) {
  // Both in the repo's tool directory, the check's $HOME/bin.
  const std::string trace = home_ + "/tools/web/trace";
  const std::string go = home_ + "/tools/web/go";
  auto check = [&](const std::string& name) {
    return name + ": echo start " + name + " >> $HOME/bin/trace; while [ ! -e $HOME/bin/go ]; " +
           "do sleep 0.05; done; echo end " + name + " >> $HOME/bin/trace\n";
  };
  const std::string sha = pushChange(1, {{"Checkfile", check("a") + check("b")}});
  LiveFarmer farmer(url());
  auto runner = startRunner(farmer, "one");
  queue(sha, "/", {"a", "b"});
  ASSERT_TRUE(waitFile(trace)) << runner->log();

  farmer.stop();
  std::ofstream(go) << "";
  // The check finishes with nobody to tell, and its report is given up.
  auto end = Clock::now() + 60s;
  while (runner->log().find("error=\"failed to POST /box-runstatus") == std::string::npos &&
         Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(runner->log().find("error=\"failed to POST /box-runstatus"), std::string::npos)
      << runner->log();
  const std::string whileGone = readFile(trace);
  EXPECT_TRUE(whileGone == "start a\nend a\n" || whileGone == "start b\nend b\n") << whileGone;

  farmer.start();
  ASSERT_TRUE(waitResult(sha, "/", "a")) << runner->log();
  ASSERT_TRUE(waitResult(sha, "/", "b")) << runner->log();
  // Never two at once: every start is followed by its own end.
  std::istringstream lines(readFile(trace));
  std::string line, open;
  int checks = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("start ")) {
      EXPECT_EQ(open, "") << readFile(trace);
      open = line.substr(6);
      checks++;
    } else {
      EXPECT_EQ(line, "end " + open) << readFile(trace);
      open.clear();
    }
  }
  EXPECT_EQ(open, "");
  EXPECT_GE(checks, 2);
}

}  // namespace
}  // namespace kelvane::runner::testing
