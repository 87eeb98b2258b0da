/*
 * Pins the wording the client prints for a change and the lines and verdicts it gives while
 * waiting on checks. The cases build core::Change values in memory and compare whole strings, so
 * one shifted space or newline fails them. Ages are measured from a fixed moment and links built
 * on a fixed base address, so neither a clock nor a server takes part. The Progress case depends
 * on order: a single object takes a run of reports, and what it prints for one depends on those
 * before it.
 */
#include "client/print.h"

#include <gtest/gtest.h>

#include <sstream>

#include "client/wait.h"

namespace kelvane::client {
namespace {

using namespace std::chrono_literals;

// Well past the epoch, so that a default TimePoint{} is far from the ages tested and can stand for
// "no time".
const TimePoint kNow = TimePoint{} + 20000h;
const FarmerURL kBase{"https", "farmer.example"};

// Ages round down to a whole unit: 119s is still 1 minute and 71h is 2 days. The rows sit on both
// sides of each change of unit, such as 59s and 60s.
TEST(Print, Ago) {
  struct Case {
    std::chrono::nanoseconds before;
    std::string want;
  };
  const Case cases[] = {
      {0s, "just now"},
      {59s, "just now"},
      {60s, "1 minute ago"},
      {119s, "1 minute ago"},
      {59min, "59 minutes ago"},
      {60min, "1 hour ago"},
      {23h + 59min, "23 hours ago"},
      {24h, "1 day ago"},
      {71h, "2 days ago"},
  };
  for (const Case& c : cases) EXPECT_EQ(ago(kNow - c.before, kNow), c.want) << c.want;
  // An unset time gives empty text, not an age of some 833 days.
  EXPECT_EQ(ago(TimePoint{}, kNow), "");
}

TEST(Print, IndentAndShortHead) {
  // Newlines at the end are dropped, but a blank line in the middle keeps its four spaces.
  EXPECT_EQ(indent("a\n\nb\n\n"), "    a\n    \n    b");
  EXPECT_EQ(indent(""), "    ");
  // An empty head means the change holds nothing beyond its base; any other head is cut to seven
  // characters, and a shorter one passes whole.
  EXPECT_EQ(shortHead(""), "= base");
  EXPECT_EQ(shortHead("0123456789"), "0123456");
  EXPECT_EQ(shortHead("abc"), "abc");
}

std::string printed(const core::Change& c) {
  std::ostringstream out;
  printChange(out, c, kBase, kNow);
  return out.str();
}

// Title, body, merge and comment sections vanish when empty. Checks is unset here too, yet no
// checks line appears, because there is no head to have checks for.
TEST(Print, ChangeWithoutHead) {
  core::Change c{.ID = "APP-7", .Status = "in progress", .Author = "ann"};
  EXPECT_EQ(printed(c),
            "change: APP-7\n"
            "\n"
            "status: in progress\n"
            "author: ann\n"
            "head:   = base\n");
}

// Covers the whole layout at once. A Dir of "/" or "" leaves the bare check name, while "/web"
// gives web/lint. Both failure and error print as fail, and 12345 ms becomes 12.3s.
TEST(Print, WholeChange) {
  core::Change c{
      .ID = "APP-7",
      .Title = "Fix parser",
      .Body = "First line.\n\nSecond.\n",
      .Head = "0123456789abcdef0123456789abcdef01234567",
      .Status = "in progress",
      .Author = "ann",
      .Comments = {{.ID = 3, .Author = "bob", .Body = "looks good", .CreatedAt = kNow - 2h},
                   {.ID = 4,
                    .Author = "cy",
                    .Body = "one\ntwo",
                    .CreatedAt = kNow - 5min,
                    .EditedAt = kNow - 1min,
                    .Relation = "on 01234567, 2 commits before head"}},
      .Checks =
          std::vector<core::Check>{
              {.Dir = "/", .Name = "vet", .RunID = 11, .State = "success", .ElapsedMS = 12345},
              {.Dir = "/web",
               .Name = "lint",
               .RunID = 12,
               .State = "failure",
               .Desc = "exit status 1",
               .ElapsedMS = 800},
              {.Dir = "/web", .Name = "e2e", .RunID = 13, .State = "pending", .Desc = "running"},
              {.Dir = "", .Name = "fmt", .RunID = 14, .State = "error", .ElapsedMS = 100000}},
      .Conflicts = core::Conflict{.Base = "main", .Paths = {"a.go", "b.go"}, .More = 3},
      .HeadState = "failed"};
  // A failed check's Desc goes on a line of its own, but the pending check's "running" is not
  // printed and its time column stays blank. HeadState adds no line.
  EXPECT_EQ(printed(c),
            "change: APP-7\n"
            "\n"
            "    Fix parser\n"
            "\n"
            "    First line.\n"
            "    \n"
            "    Second.\n"
            "\n"
            "merge:  conflicts with main\n"
            "    a.go\n"
            "    b.go\n"
            "    and 3 more\n"
            "status: in progress\n"
            "author: ann\n"
            "head:   0123456\n"
            "\n"
            "    ok       vet        12.3s  https://farmer.example/checks/11\n"
            "    fail     web/lint    0.8s  https://farmer.example/checks/12\n"
            "             exit status 1\n"
            "    pending  web/e2e           https://farmer.example/checks/13\n"
            "    fail     fmt       100.0s  https://farmer.example/checks/14\n"
            "\n"
            "comment 3: bob, 2 hours ago\n"
            "    looks good\n"
            "\n"
            "comment 4: cy, 5 minutes ago, on 01234567, 2 commits before head, edited\n"
            "    one\n"
            "    two\n");
}

// With a head present, unset Checks and an empty list must read differently: the first means the
// farmer did not say, the second that there are none.
TEST(Print, ChecksUnknownOrNone) {
  core::Change c{.ID = "APP-7", .Head = "0123456789", .Status = "merged", .Author = "ann"};
  EXPECT_EQ(printed(c),
            "change: APP-7\n\nstatus: merged\nauthor: ann\nhead:   0123456\n"
            "checks: (unknown; is the farmer up to date?)\n");
  c.Checks = std::vector<core::Check>{};
  EXPECT_EQ(printed(c),
            "change: APP-7\n\nstatus: merged\nauthor: ann\nhead:   0123456\nchecks: (none)\n");
}

TEST(Wait, ProgressAnnouncesEachOutcomeOncePerHead) {
  std::ostringstream out;
  Progress p(out);
  auto at = [](std::string head, std::vector<core::Check> checks) {
    return core::Change{.ID = "APP-7", .Head = head, .Checks = checks};
  };
  core::Check vetPending{.Dir = "/", .Name = "vet", .State = "pending"};
  core::Check vetOK{.Dir = "/", .Name = "vet", .State = "success", .ElapsedMS = 1200};
  core::Check lintFail{.Dir = "/web", .Name = "lint", .State = "failure", .ElapsedMS = 300};
  core::Check lintErr{.Dir = "/web", .Name = "lint", .State = "error", .ElapsedMS = 50};
  // A change with no head yet prints nothing, not even a waiting line.
  p.report(at("", {}));
  p.report(at("aaaaaaaaaa", {vetPending, lintFail}));
  // Only vet is announced, since lint's failure was already told for this head.
  p.report(at("aaaaaaaaaa", {vetOK, lintFail}));
  p.report(at("aaaaaaaaaa", {vetOK, lintErr}));                 // retried, ended differently
  p.report(at("bbbbbbbbbb", {vetOK}));                          // a new head: everything again
  p.report(core::Change{.ID = "APP-7", .Head = "bbbbbbbbbb"});  // no checks sent
  EXPECT_EQ(out.str(),
            "waiting on aaaaaaa\n"
            "web/lint failed in 0.3s\n"
            "vet ok in 1.2s\n"
            "web/lint errored in 0.1s\n"
            "waiting on bbbbbbb\n"
            "vet ok in 1.2s\n");
  // A state without a word of its own is shown as it is, after "ended".
  EXPECT_EQ(finishedWord("cancelled"), "ended cancelled");
}

// The verdict follows headState first and uses the checks to name names. "failed" lists failures
// and errors in their given order and leaves pending ones out; with no such check to name, it
// falls back to the general advice to retry.
TEST(Wait, HeadVerdict) {
  struct Case {
    std::string headState;
    std::vector<core::Check> checks;
    std::string want;  // empty: success
  };
  core::Check ok{.Dir = "/", .Name = "vet", .State = "success"};
  core::Check failed{.Dir = "/web", .Name = "lint", .State = "failure"};
  core::Check errored{.Dir = "/", .Name = "fmt", .State = "error"};
  core::Check pending{.Dir = "/", .Name = "e2e", .State = "pending"};
  const Case cases[] = {
      {"green", {ok}, ""},
      {"unread", {}, "APP-7 has had no checks read for 0123456 yet"},
      {"failed", {ok, failed, pending, errored}, "APP-7 failed on web/lint, fmt"},
      {"pending", {ok, pending}, "APP-7 is still running e2e"},
      {"failed", {ok}, "APP-7 is not green; retry its checks"},
      {"", {}, "APP-7 is not green; retry its checks"},
  };
  for (const Case& c : cases) {
    core::Change ch{
        .ID = "APP-7", .Head = "0123456789", .Checks = c.checks, .HeadState = c.headState};
    Status st = headVerdict(ch);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.headState;
    } else {
      // ASSERT stops here on an unexpected success, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace kelvane::client
