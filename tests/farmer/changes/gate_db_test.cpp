// The green gate against PostgreSQL: the four readings of a head and each refusal's text.
#include <gtest/gtest.h>

#include "farmer/changes/gate.h"
#include "schema_fixture.h"

namespace kelvane::farmer::testing {
namespace {

// Refusal texts shorten it to its first eight characters, 01234567.
const std::string kHead = "0123456789abcdef0123456789abcdef01234567";

// Seeds WEB-1 with kHead as its head. A test queues jobs, records how many checks are expected and
// finishes some of them; read() then shows the state worked out for the head, and gate() shows
// whether that state lets the change through.
class GateDb : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    seedChanges({{1, "WEB-1", kHead}});
  }
  // Recording a number, even 0, is what takes the head out of the "unread" state.
  void expect(int64_t n) { run("upsert_check_expectation", {"web", kHead, n}); }
  // Finishes the queued job (dir, name) with state.
  void finish(const std::string& dir, const std::string& name, const std::string& state) {
    db::Rows r =
        run("finalize_job", {"web", kHead, dir, name, state, "", int64_t{5}, db::Param::bytes("")});
    // One row back means the queued job was found; a mistyped directory or name in a test shows up
    // here.
    EXPECT_EQ(r.size(), 1u) << dir << " " << name;
  }
  Status gate() {
    core::Change c{.Repo = "web", .Num = 1, .ID = "WEB-1", .Head = kHead};
    return changes::requireGreen(ctx_, pool(), c, kHead);
  }
  changes::HeadChecks read() {
    auto h = changes::readHeadChecks(ctx_, pool(), "web", kHead);
    EXPECT_TRUE(h) << h.error().message();
    // A failed read gives an empty value, so the caller's comparison fails instead of reading a
    // missing result.
    return h ? *h : changes::HeadChecks{};
  }
  // Checks the kind of error as well as returning its text, so a database failure cannot pass for
  // a refusal.
  static std::string refusal(const Status& s) {
    if (s) return "green";
    EXPECT_TRUE(is(s.error(), changes::errNotGreen)) << s.error().message();
    return s.error().message();
  }
};

TEST_F(GateDb, UnreadUntilTheCheckfilesWereRead) {
  EXPECT_EQ(read(), (changes::HeadChecks{.State = "unread"}));
  EXPECT_EQ(refusal(gate()),
            "checks are not green: WEB-1 has not had the Checkfiles for 01234567 read yet; wait "
            "for its checks to appear");
}

TEST_F(GateDb, NothingExpectedIsGreen) {
  expect(0);
  // An expectation of 0 differs from none at all: the Checkfiles were read and asked for nothing.
  EXPECT_EQ(read(), (changes::HeadChecks{.State = "green"}));
  EXPECT_TRUE(gate());
}

TEST_F(GateDb, PendingNamesTheRunningChecks) {
  queue(kHead, "/", {"test", "lint"});
  queue(kHead, "/web", {"lint"});
  expect(3);
  finish("/", "lint", "success");
  // Found is 3 although one check has finished, because queued checks count too. A check in "/"
  // goes by its bare name, while one in "/web" gets the prefix, as in web/lint.
  EXPECT_EQ(read(),
            (changes::HeadChecks{
                .State = "pending", .Pending = {"test", "web/lint"}, .Expected = 3, .Found = 3}));
  EXPECT_EQ(refusal(gate()), "checks are not green: WEB-1 is still running test, web/lint");
  finish("/", "test", "success");
  EXPECT_EQ(refusal(gate()), "checks are not green: WEB-1 is still running web/lint");
  finish("/web", "lint", "success");
  EXPECT_EQ(read(), (changes::HeadChecks{.State = "green", .Expected = 3, .Found = 3}));
  EXPECT_TRUE(gate());
}

TEST_F(GateDb, FailedNamesTheFailedChecksSorted) {
  // Queued out of order on purpose: the names come back sorted with their directory prefix, so
  // unit precedes web/a and web/z.
  queue(kHead, "/web", {"z", "a"});
  queue(kHead, "/", {"unit", "vet", "lint"});
  expect(5);
  finish("/web", "z", "error");
  finish("/web", "a", "failure");
  finish("/", "unit", "weird");  // any state but success and pending fails
  finish("/", "vet", "success");
  // A failure wins over a check still running.
  EXPECT_EQ(read(), (changes::HeadChecks{.State = "failed",
                                         .Failed = {"unit", "web/a", "web/z"},
                                         .Pending = {"lint"},
                                         .Expected = 5,
                                         .Found = 5}));
  EXPECT_EQ(refusal(gate()), "checks are not green: WEB-1 failed on unit, web/a, web/z");
}

TEST_F(GateDb, FewerChecksThanExpectedIsFailed) {
  queue(kHead, "/", {"a", "b", "c"});
  expect(3);
  finish("/", "a", "success");
  finish("/", "b", "success");
  finish("/", "c", "success");
  // Both remaining checks succeeded, so the count alone, 2 against 3, makes the head failed.
  // Failed and Pending stay empty, and the refusal gives the numbers instead of names.
  must("DELETE FROM result WHERE name = 'c'");
  EXPECT_EQ(read(), (changes::HeadChecks{.State = "failed", .Expected = 3, .Found = 2}));
  EXPECT_EQ(refusal(gate()), "checks are not green: WEB-1 expects 3 checks and has 2; retry them");
}

// A failure to read is the farmer's, not a refusal.
TEST_F(GateDb, AReadingFailureIsNoRefusal) {
  // Without the table the first read fails. The error must not match errNotGreen, so that callers
  // can tell a broken gate from a red one.
  must("DROP TABLE check_expectation");
  Status s = gate();
  ASSERT_FALSE(s);
  EXPECT_FALSE(is(s.error(), changes::errNotGreen));
  EXPECT_TRUE(s.error().message().starts_with("reading check expectation: "))
      << s.error().message();
}

}  // namespace
}  // namespace kelvane::farmer::testing
