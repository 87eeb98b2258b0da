// `kelvane farmer` itself: the environments it refuses, and a start against a real database.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/subprocess.h"
#include "farmer_fixture.h"
#include "schema_fixture.h"

namespace kelvane::farmer::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Vars = std::vector<std::string>;

// Runs the farmer program as a child process with an environment chosen by the test, and judges it
// by its exit code, output and answers. The first test breaks one environment per case and expects
// a single line and exit code 1. The second picks a port by binding port zero on loopback and
// reading back the kernel's choice, starts the farmer there on the fixture's database, and waits
// until it accepts connections. It then sends box requests, stops the process and reads the dump,
// which is complete only after the process has ended.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// `kelvane farmer` with exactly these environment variables.
Command farmerCommand(const Vars& vars) {
  Command c;
  // "env -i" drops the inherited variables, so settings on the machine that runs the test cannot
  // change the outcome. The assignments must come before the program, because env runs the first
  // argument without an equals sign.
  c.argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin"};
  for (const auto& v : vars) c.argv.push_back(v);
  c.argv.push_back(KELVANE_BIN);
  c.argv.push_back("farmer");
  return c;
}

class Startup : public SchemaTest {
 protected:
  // An environment the farmer starts with. It uses the test's own database, so count() sees the
  // rows the farmer writes, and the box token is a distinctive text that can be searched for in
  // the dump.
  Vars good() {
    return {"SECURE_KEY=k",
            "BOX_TOKEN=box-secret",
            "PUSH_TOKEN=p",
            "FARMER_URL=http://127.0.0.1:1",
            "KELVANE_LISTEN_HOST=127.0.0.1",
            "DATABASE_URL=" + url()};
  }
};

TEST_F(Startup, BadEnvironmentsStopItWithOneLine) {
  struct Case {
    Vars env;
    // Part of the expected line. The database case gives only the beginning, since the rest is the
    // connection error's own text.
    std::string want;
  };
  // The first case shows that an empty value counts as unset and that two bad settings are
  // reported together in one line.
  const Case cases[] = {
      {{"BOX_TOKEN=", "PUSH_TOKEN=REPLACE_ME", "SECURE_KEY=k"},
       "at=newFarmer error=\"unset, and each one authenticates something: BOX_TOKEN; still the "
       "example file's REPLACE_ME: PUSH_TOKEN\""},
      {{"SECURE_KEY=REPLACE_ME", "BOX_TOKEN=b", "PUSH_TOKEN=p"},
       "at=newFarmer error=\"still the example file's REPLACE_ME: SECURE_KEY\""},
      {{"SECURE_KEY=k", "BOX_TOKEN=b", "PUSH_TOKEN=p", "FARMER_URL=http://h:x"},
       "at=newFarmer error=\"FARMER_URL: parse \\\"http://h:x\\\": invalid port \\\":x\\\" after "
       "host\""},
      {{"SECURE_KEY=k", "BOX_TOKEN=b", "PUSH_TOKEN=p", "R2_BUCKET=b", "R2_ENDPOINT=e"},
       "at=newFarmer error=\"R2 backup is half-configured: R2_ENDPOINT, R2_BUCKET set, but all "
       "of R2_ENDPOINT, R2_BUCKET, R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY must be\""},
      {{"SECURE_KEY=k", "BOX_TOKEN=b", "PUSH_TOKEN=p", "DUMP=yes"},
       "at=newFarmer error=\"DUMP: parsing \\\"yes\\\": invalid syntax\""},
      {{"SECURE_KEY=k", "BOX_TOKEN=b", "PUSH_TOKEN=p", "KELVANE_TEST_HOOKS=1",
        "KELVANE_TEST_MERGE_PAUSE=push"},
       "at=newFarmer error=\"KELVANE_TEST_MERGE_PAUSE: no merge step \\\"push\\\"\""},
      {{"SECURE_KEY=k", "BOX_TOKEN=b", "PUSH_TOKEN=p",
        "DATABASE_URL=postgres://postgres@127.0.0.1:1/none?sslmode=disable"},
       "error=\"database not connected. check DATABASE_URL. connection to server at "},
  };
  for (const auto& c : cases) {
    auto [ctx, stop] = withTimeout(Context::background(), 30s);
    ProcessResult r = runProcess(ctx, farmerCommand(c.env));
    EXPECT_EQ(r.exitCode, 1) << c.want << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    // One line, and nothing of the secrets.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
}

TEST_F(Startup, ServesBoxesAndDumpsRequestsWithoutTheirSecrets) {
  uint16_t port = freePort();
  Vars env = good();
  env.push_back("PORT=" + std::to_string(port));
  env.push_back("DUMP=1");
  auto [ctx, stop] = withTimeout(Context::background(), 60s);
  // runProcess returns only when the child ends, so it needs its own thread. If an ASSERT leaves
  // the test early, the future's destructor waits for the child, at most until the 60 second
  // limit.
  auto running = std::async(std::launch::async,
                            [&, ctx = ctx] { return runProcess(ctx, farmerCommand(env)); });

  bool up = false;
  // Connecting throws until the farmer listens, so the loop tries again every 50 ms for up to 20
  // seconds.
  for (auto end = Clock::now() + 20s; !up && Clock::now() < end;) {
    try {
      Conn probe(port);
      up = true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(up) << "the farmer did not listen";

  Conn c(port);
  c.send(boxRequest("/box-ping", "{\"ID\":\"b1\",\"Host\":\"h1\"}"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(count("SELECT 1 FROM box WHERE id = 'b1'"), 1);

  Conn refused(port);
  refused.send(boxRequest("/box-ping", "{}", "wrong"));
  r = refused.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);

  // This must come before get(), which would otherwise block until the time limit ends the child.
  stop();  // kills the farmer
  ProcessResult done = running.get();
  EXPECT_NE(done.err.find("POST /box-ping HTTP/1.1\r\n"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("Box-Token: [hidden]"), std::string::npos) << done.err;
  // The search covers the whole error output, so the token may not show up outside the header line
  // either.
  EXPECT_EQ(done.err.find("box-secret"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("{\"ID\":\"b1\",\"Host\":\"h1\"}"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::farmer::testing
