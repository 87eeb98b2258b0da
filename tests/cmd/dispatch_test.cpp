/*
 * Runs the command line's dispatcher in memory and checks its exit status and what it writes to
 * each stream. Most tests pass an argument list through one helper, either with no handlers set or
 * with handlers that record the arguments they get, so no real command runs. The usage tests read
 * the text itself: its layout, the lines that must stay, and its agreement with the completion
 * table. Together they pin the statuses: 2 with the full usage text for an unknown first word, 1
 * for a bad second word or a failing command, 0 otherwise.
 */
#include "cmd/dispatch.h"

#include <gtest/gtest.h>

#include <sstream>

#include "client/completion.h"
#include "cmd/version.h"

namespace kelvane::cmd {
namespace {

// The order is status, err, out, while dispatch takes out before err; runWith fills the fields by
// position, so keep the two in step.
struct Outcome {
  int status;
  std::string err;
  std::string out;
};

// With the default cmds no handler is set, so a well-formed command ends in "not available yet"
// and status 1.
Outcome runWith(const Args& argv, const Commands& cmds = {}) {
  std::ostringstream out, err;
  int status = dispatch(argv, cmds, out, err);
  return {status, err.str(), out.str()};
}

// Blank lines are kept as empty strings, and the final newline adds no extra entry.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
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
    // Starts past the two-space indent; the first double space after it ends the command's form.
    auto gap = line.find("  ", 2);
    if (gap == std::string::npos) continue;  // no description
    // Adding one makes the column count from 1, as an editor shows it.
    size_t column = line.find_first_not_of(' ', gap) + 1;
    // These two lines start their descriptions two columns before the others.
    bool early = line.starts_with("  kelvane db init") || line.starts_with("  kelvane login");
    EXPECT_EQ(column, early ? 44u : 46u) << line;
  }
  // Two blank lines make three groups.
  EXPECT_EQ(blanks, 2);
  EXPECT_NE(text.find("  kelvane farmer\n  kelvane runner\n"), std::string::npos);
}

// Scripts read the usage text: every line it ever had stays, in its order, among the new ones.
TEST(Usage, KeepsEveryEarlierLineInOrder) {
  const std::string earlier =
      "usage:\n"
      "  kelvane list [--repo R] [--all]            open changes, recent activity first\n"
      "  kelvane show [ID]                          one change, and its checks\n"
      "  kelvane show [ID] --wait [--timeout D]     the same, once its checks finish\n"
      "  kelvane check [ID] <name>                  one check's output; nonzero if it failed\n"
      "  kelvane open [ID]                          one change, in a browser\n"
      "  kelvane checkout [ID]                      worktree for a change; prints its path\n"
      "  kelvane edit [ID]                          title/description on stdin, or $EDITOR\n"
      "  kelvane comment [ID]                       body on stdin, or $EDITOR\n"
      "  kelvane comment edit <N>                   body on stdin, or $EDITOR\n"
      "  kelvane comment delete <N>                 retract your own comment\n"
      "  kelvane close [ID]                         close w/o merge\n"
      "  kelvane merge [ID]                         squash-merge into the base branch\n"
      "\n"
      "  kelvane repo add <slug>                    register cwd clone with farmer and move "
      "origin\n"
      "  kelvane repo list                          registered repos\n"
      "  kelvane deploy live [--repo R]             what is running, and what it shipped\n"
      "  kelvane deploy list [--repo R]             deploys, newest first\n"
      "\n"
      "  kelvane farmer\n"
      "  kelvane runner\n"
      "  kelvane db init                          fresh database: schema, migrations marked "
      "applied\n"
      "  kelvane login <email>                    print a login link (run on the farmer VM, over "
      "ssh)\n"
      "  kelvane db migrate\n"
      "  kelvane git setup <farmer-git-url>         token on stdin\n";
  std::vector<std::string> now = linesOf(std::string(usageText()));
  // Only ever moves forward, and steps past each match, so a line that is present but too early
  // counts as missing and the two blank lines need two separate matches.
  size_t at = 0;
  for (const std::string& line : linesOf(earlier)) {
    while (at < now.size() && now[at] != line) at++;
    // Fatal because at is now at the end, and every later line would fail as well.
    ASSERT_LT(at, now.size()) << "missing or out of order: " << line;
    at++;
  }
  for (const char* added :
       {"  kelvane prune [--yes] ", "  kelvane completion bash|zsh ", "  kelvane show --json [ID] ",
        "  kelvane help ", "  kelvane --version "}) {
    EXPECT_NE(usageText().find(added), std::string::npos) << added;
  }
}

// Completion offers every command the usage text names, down to its second word.
TEST(Usage, CompletionKnowsEveryCommand) {
  // A path is the words joined by one space, such as "repo add".
  auto known = [](const std::string& path) {
    for (const auto& s : kelvane::client::completionEntries()) {
      if (s.path == path) return true;
    }
    return false;
  };
  for (const std::string& line : linesOf(std::string(usageText()))) {
    if (!line.starts_with("  kelvane ")) continue;
    // The prefix "  kelvane " is 10 bytes, so "  kelvane repo add <slug>    register" gives "repo
    // add <slug>". On a line without a description find returns npos, and the count stays large
    // enough for substr to run to the end.
    std::istringstream words(line.substr(10, line.find("  ", 10) - 10));  // the form alone
    std::string first, second;
    words >> first >> second;
    if (first.starts_with("-")) continue;  // --version
    EXPECT_TRUE(known(first)) << line;
    // A second word that starts with a bracket or a dash is an argument or a flag, not part of the
    // command: "show [ID]" needs only show.
    if (second.empty() || second.find_first_of("[<-") == 0) continue;
    // "bash|zsh" names two second words.
    std::istringstream alternatives(second);
    // A word without a bar comes through once, unchanged; "completion bash|zsh" checks "completion
    // bash" and "completion zsh".
    for (std::string w; std::getline(alternatives, w, '|');) {
      EXPECT_TRUE(known(first + " " + w)) << line;
    }
  }
}

// Words must match exactly: List and Help differ in case, listing merely begins with a command,
// and checkouts1 has the same ten bytes in length as completion.
TEST(Dispatch, UsageErrorsExitTwo) {
  // completions is one byte longer than the longest word.
  for (Args argv :
       {Args{"kelvane"}, Args{"kelvane", "x"}, Args{"kelvane", "listing"}, Args{"kelvane", "List"},
        Args{"kelvane", "checkouts1"}, Args{"kelvane", "completions"},
        Args{"kelvane", "--versions"}, Args{"kelvane", "-help"}, Args{"kelvane", "Help"}}) {
    Outcome o = runWith(argv);
    // The label is the last argument because the bare kelvane case has no argv[1].
    EXPECT_EQ(o.status, 2) << argv.back();
    EXPECT_EQ(o.err, usageText()) << argv.back();
    // Standard output stays empty, so a script that captures it never takes usage text for a
    // result.
    EXPECT_EQ(o.out, "") << argv.back();
  }
}

// Help that was asked for is a result, so it goes to standard output with status 0. Words after
// help are ignored: "help list" prints the whole text.
TEST(Dispatch, HelpAndVersionAnswerOnStandardOutput) {
  for (Args argv : {Args{"kelvane", "help"}, Args{"kelvane", "--help"}, Args{"kelvane", "-h"},
                    Args{"kelvane", "help", "list"}}) {
    Outcome o = runWith(argv);
    EXPECT_EQ(o.status, 0) << argv[1];
    EXPECT_EQ(o.out, usageText()) << argv[1];
    EXPECT_EQ(o.err, "") << argv[1];
  }
  Outcome v = runWith({"kelvane", "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.out, versionText());
  EXPECT_TRUE(v.out.starts_with(std::string("kelvane ") + kVersion + " (commit ")) << v.out;
  // The commit of the checkout this was built from, or "unknown" outside one.
  std::string commit = v.out.substr(v.out.find("(commit ") + 8);
  // The 8 skipped above is the length of "(commit ", so this leaves what stands before the closing
  // bracket.
  commit = commit.substr(0, commit.find(')'));
  // Accepts an abbreviated hash, from 7 lower-case hex digits up.
  bool hex =
      commit.size() >= 7 && commit.find_first_not_of("0123456789abcdef") == std::string::npos;
  EXPECT_TRUE(hex || commit == "unknown") << commit;
}

// Handlers get what follows the command word, including an empty last argument, which __complete
// must not lose.
TEST(Dispatch, TheLongestWordsReachTheirCommands) {
  Args seen;
  std::string which;
  Commands cmds;
  cmds.completion = [&](const Args& a) -> Status {
    which = "completion";
    seen = a;
    return {};
  };
  cmds.complete = [&](const Args& a) -> Status {
    which = "complete";
    seen = a;
    return {};
  };
  cmds.prune = [&](const Args& a) -> Status {
    which = "prune";
    seen = a;
    return {};
  };
  struct Case {
    Args argv;
    std::string which;
    Args seen;
  };
  const Case cases[] = {
      {{"kelvane", "completion", "zsh"}, "completion", {"zsh"}},
      {{"kelvane", "__complete", "show", ""}, "complete", {"show", ""}},
      {{"kelvane", "prune", "--yes"}, "prune", {"--yes"}},
  };
  for (const Case& c : cases) {
    Outcome o = runWith(c.argv, cmds);
    EXPECT_EQ(o.status, 0) << c.argv[1] << ": " << o.err;
    // which isn't reset between cases, but each case expects a different name, so a handler that
    // didn't run still shows up.
    EXPECT_EQ(which, c.which);
    EXPECT_EQ(seen, c.seen);
  }
}

// A wrong, missing or surplus second word prints that group's own one-line usage and exits 1, not
// 2. The list case parses well and fails only because no handler is set.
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
    // name is copied since the parameter is gone once recorder returns; which and seen outlive the
    // handlers and are shared by reference.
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
  // A handler's error becomes one line on standard error, with the newline added, and status 1.
  cmds.merge = [](const Args&) -> Status { return fail("change WEB-1 is not green"); };

  Outcome o = runWith({"kelvane", "deploy", "live", "--repo", "r"}, cmds);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(which, "live");
  // The extra parentheses keep the macro from splitting the braces at their comma.
  EXPECT_EQ(seen, (Args{"--repo", "r"}));

  o = runWith({"kelvane", "comment", "edit", "3"}, cmds);
  // Unlike deploy live, comment is a single command that reads edit itself, so the word stays in
  // its arguments.
  EXPECT_EQ(seen, (Args{"edit", "3"}));

  // The old spelling still runs the db migrate handler with status 0, but drops its arguments and
  // prints a warning.
  o = runWith({"kelvane", "migrate", "ignored"}, cmds);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(which, "migrate");
  // The run before left edit and 3 here, so empty shows the handler was called with no arguments.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(o.err, "kelvane migrate is deprecated; use kelvane db migrate\n");

  o = runWith({"kelvane", "merge"}, cmds);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "change WEB-1 is not green\n");
}

// The warning comes before the command's own error, and that error names the word as typed,
// setup-git.
TEST(Dispatch, DeprecatedSetupGitWarnsFirst) {
  Outcome o = runWith({"kelvane", "setup-git", "u"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(
      o.err,
      "kelvane setup-git is deprecated; use kelvane git setup\nsetup-git: not available yet\n");
}

}  // namespace
}  // namespace kelvane::cmd
