#include "cmd/dispatch.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelvane::cmd {
namespace {

struct Outcome {
  int status;
  std::string err;
};

Outcome runWith(const Args& argv, const Commands& cmds = {}) {
  std::ostringstream err;
  int status = dispatch(argv, cmds, err);
  return {status, err.str()};
}

TEST(Usage, ColumnsAndGroups) {
  std::string text(usageText());
  ASSERT_TRUE(text.starts_with("usage:\n"));
  ASSERT_TRUE(text.ends_with("token on stdin\n"));
  std::istringstream in(text);
  std::string line;
  int blanks = 0;
  while (std::getline(in, line)) {
    if (line.empty()) {
      blanks++;
      continue;
    }
    if (line == "usage:") continue;
    ASSERT_TRUE(line.starts_with("  kelvane ")) << line;
    auto gap = line.find("  ", 2);
    if (gap == std::string::npos) continue;  // no description
    size_t column = line.find_first_not_of(' ', gap) + 1;
    bool early = line.starts_with("  kelvane db init") || line.starts_with("  kelvane login");
    EXPECT_EQ(column, early ? 44u : 46u) << line;
  }
  EXPECT_EQ(blanks, 2);
  EXPECT_NE(text.find("  kelvane farmer\n  kelvane runner\n"), std::string::npos);
}

TEST(Dispatch, UsageErrorsExitTwo) {
  for (Args argv : {Args{"kelvane"}, Args{"kelvane", "x"}, Args{"kelvane", "listing"},
                    Args{"kelvane", "List"}, Args{"kelvane", "checkouts1"}}) {
    Outcome o = runWith(argv);
    EXPECT_EQ(o.status, 2) << argv.back();
    EXPECT_EQ(o.err, usageText()) << argv.back();
  }
}

TEST(Dispatch, SecondLevelWords) {
  struct Case {
    Args argv;
    std::string err;
  };
  const Case cases[] = {
      {{"kelvane", "db"}, "usage: kelvane db init|migrate\n"},
      {{"kelvane", "db", "init", "now"}, "usage: kelvane db init|migrate\n"},
      {{"kelvane", "db", "drop"}, "usage: kelvane db init|migrate\n"},
      {{"kelvane", "deploy"}, "usage: kelvane deploy list|live\n"},
      {{"kelvane", "deploy", "show"}, "usage: kelvane deploy list|live\n"},
      {{"kelvane", "git"}, "usage: kelvane git setup <farmer-git-url>\n"},
      {{"kelvane", "git", "init"}, "usage: kelvane git setup <farmer-git-url>\n"},
      {{"kelvane", "list"}, "list: not available yet\n"},
  };
  for (const Case& c : cases) {
    Outcome o = runWith(c.argv);
    EXPECT_EQ(o.status, 1) << c.argv.back();
    EXPECT_EQ(o.err, c.err) << c.argv.back();
  }
}

TEST(Dispatch, ArgumentsReachTheCommand) {
  Args seen;
  std::string which;
  auto recorder = [&](std::string name) {
    return [&, name](const Args& a) -> Status {
      which = name;
      seen = a;
      return {};
    };
  };
  Commands cmds;
  cmds.deployLive = recorder("live");
  cmds.dbMigrate = recorder("migrate");
  cmds.comment = recorder("comment");
  cmds.merge = [](const Args&) -> Status { return fail("change WEB-1 is not green"); };

  Outcome o = runWith({"kelvane", "deploy", "live", "--repo", "r"}, cmds);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(which, "live");
  EXPECT_EQ(seen, (Args{"--repo", "r"}));

  o = runWith({"kelvane", "comment", "edit", "3"}, cmds);
  EXPECT_EQ(seen, (Args{"edit", "3"}));

  o = runWith({"kelvane", "migrate", "ignored"}, cmds);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(which, "migrate");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(o.err, "kelvane migrate is deprecated; use kelvane db migrate\n");

  o = runWith({"kelvane", "merge"}, cmds);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "change WEB-1 is not green\n");
}

TEST(Dispatch, DeprecatedSetupGitWarnsFirst) {
  Outcome o = runWith({"kelvane", "setup-git", "u"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "kelvane setup-git is deprecated; use kelvane git setup\nsetup-git: not available yet\n");
}

}  // namespace
}  // namespace kelvane::cmd
