/*
 * Checks what the records derive from their own fields: display names, verdicts, and whether a
 * change is settled or a job is empty. It also fixes how a job looks in a log line and how a
 * syntax error is recognised after it has been wrapped.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "log/log.h"

namespace kelvane::core {
namespace {

TEST(Check, FullName) {
  struct Case {
    std::string_view dir, name, want;
  };
  // One leading slash is dropped, and a separator is added only if something remains. That is why
  // / and an empty directory both give the bare name.
  const Case cases[] = {
      {"/", "lint", "lint"},
      {"/web", "lint", "web/lint"},
      {"/services/api", "test", "services/api/test"},
      {"", "lint", "lint"},
      {"//x", "lint", "/x/lint"},  // only one slash goes
      {"web", "lint", "web/lint"},
  };
  for (const Case& c : cases) {
    Check check{.Dir = std::string(c.dir), .Name = std::string(c.name)};
    EXPECT_EQ(check.fullName(), c.want) << c.dir;
  }
}

TEST(Check, VerdictIsOkOnlyForSuccess) {
  // States are compared exactly, case included, and an unknown one counts as fail, so it can never
  // pass for ok.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pending", "pending"}, {"success", "ok"},   {"failure", "fail"}, {"error", "fail"},
      {"", "fail"},           {"Success", "fail"}, {"green", "fail"},
  };
  for (auto [state, want] : cases) {
    EXPECT_EQ(Check{.State = std::string(state)}.verdict(), want) << state;
  }
}

TEST(Change, SettledWhenGreenOrFailed) {
  const std::pair<std::string_view, bool> cases[] = {
      {"green", true}, {"failed", true}, {"pending", false}, {"unread", false}, {"", false},
  };
  for (auto [head, want] : cases) {
    EXPECT_EQ(Change{.HeadState = std::string(head)}.settled(), want) << head;
  }
}

TEST(Job, EmptyMeansNoJob) {
  EXPECT_TRUE(Job{}.empty());
  EXPECT_FALSE(Job{.Name = "lint"}.empty());
}

TEST(Job, LogsAsItsFields) {
  std::FILE* f = std::tmpfile();
  // The previous descriptor is put back before the file is closed. Otherwise later log lines would
  // go to a closed descriptor.
  int prev = log::setOutputFd(fileno(f));
  log::printkv(Context::background(), "job", Job{"web", "0a1b", "/", "lint"}, "idle", Job{});
  log::setOutputFd(prev);
  // The logger writes through the descriptor, which shares its offset with f, so reading has to
  // start over from the beginning.
  std::rewind(f);
  char buf[256] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  std::fclose(f);
  std::string line = buf;
  // Only the end of the line is compared, which leaves its prefix open. An empty job prints as
  // four empty fields, hence the three blanks between the braces.
  EXPECT_TRUE(line.ends_with("  job=\"{web 0a1b / lint}\" idle=\"{   }\"\n")) << line;
}

TEST(SyntaxError, IsItsMessageAndFoundThroughWrapping) {
  Error e = syntaxError("bad line: x");
  EXPECT_EQ(e.message(), "bad line: x");
  const Error wrapped = wrap("reading /web/Checkfile", e);
  const Error* found = findKind(wrapped, kSyntaxError);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->message(), "bad line: x");
  // The same text without the kind is not found: the kind decides, not the message.
  EXPECT_EQ(findKind(Error("bad line: x"), kSyntaxError), nullptr);
}

}  // namespace
}  // namespace kelvane::core
