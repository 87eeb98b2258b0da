// Shell completion: what fits where (one table for both shells), that the table matches the
// options the commands really take, and the bash and zsh scripts driven as the shells drive them
// against the stand-in farmer.
#include "client/completion.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "client_fixture.h"

namespace kelvane::client::testing {
namespace {

using Words = std::vector<std::string>;

Words splitAt(std::string_view s, char sep) {
  Words out;
  for (;;) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string joined(const Words& w) {
  std::string out;
  for (const auto& s : w) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(Completion, WhatFitsWhere) {
  CompletionSources src{
      .changes =
          [] {
            return Words{"APP-7", "APP-1", "APP-1F", "APP-1"};
          },
      .checks =
          [](const std::string& id) {
            return id.empty() ? Words{"web/lint", "vet"} : Words{"checks-of-" + id};
          },
      .repos =
          [] {
            return Words{"web", "app"};
          }};
  const Words changes = {"APP-1", "APP-1F", "APP-7"};
  struct Case {
    Words words, want;
  };
  const Case cases[] = {
      {{""},
       {"check", "checkout", "close", "comment", "completion", "db", "deploy", "edit", "farmer",
        "git", "help", "list", "login", "merge", "open", "prune", "repo", "runner", "show"}},
      {{"ch"}, {"check", "checkout"}},
      {{"-"}, {"--help", "--version"}},
      {{"nope", ""}, {}},
      {{"show", ""}, changes},
      {{"show", "app-1"}, {"APP-1", "APP-1F"}},  // IDs in any letter case
      {{"show", "--"}, {"--help", "--json", "--timeout", "--wait"}},
      {{"show", "--wait", ""}, changes},  // a flag takes no value
      {{"show", "--timeout", ""}, {}},    // a duration: nothing to offer
      {{"show", "--timeout", "5m", ""}, changes},
      {{"show", "APP-7", ""}, {}},    // one change only
      {{"show", "APP-7", "--"}, {}},  // options come before the ID
      {{"check", ""}, {"APP-1", "APP-1F", "APP-7", "vet", "web/lint"}},
      {{"check", "APP-7", ""}, {"checks-of-APP-7"}},
      {{"check", "--color", ""}, {"always", "auto", "never"}},
      {{"check", "--color=a"}, {"--color=always", "--color=auto"}},
      {{"check", "-color=n"}, {"-color=never"}},  // as typed
      {{"check", "--color=never", "w"}, {"web/lint"}},
      {{"comment", ""}, {"APP-1", "APP-1F", "APP-7", "delete", "edit"}},
      {{"comment", "edit", ""}, {}},
      {{"comment", "edit", "-"}, {"--help"}},
      {{"deploy", ""}, {"list", "live"}},
      {{"deploy", "li"}, {"list", "live"}},
      {{"deploy", "list", "--"}, {"--help", "--json", "--repo", "--service"}},
      {{"deploy", "live", "--repo", ""}, {"app", "web"}},
      {{"deploy", "show", ""}, {}},
      {{"list", "--repo=w"}, {"--repo=web"}},
      {{"list", "--all", "--j"}, {"--json"}},
      {{"prune", "-"}, {"--dry-run", "--help", "--yes"}},
      {{"completion", ""}, {"bash", "zsh"}},
      {{"db", ""}, {"init", "migrate"}},
      {{"git", ""}, {"setup"}},
      {{"repo", ""}, {"add", "list"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(completeWords(c.words, src), c.want) << "kelvane " << joined(c.words) << "<TAB>";
  }
}

TEST(Completion, NoSourceIsAskedWhereItDoesNotFit) {
  int asked = 0;
  CompletionSources src{.changes = [&] { return asked++, Words{}; },
                        .checks = [&](const std::string&) { return asked++, Words{}; },
                        .repos = [&] { return asked++, Words{}; }};
  for (const Words& w : {Words{""}, Words{"list", ""}, Words{"show", "--"}, Words{"deploy", ""},
                         Words{"prune", ""}, Words{"check", "--color", ""}}) {
    completeWords(w, src);
  }
  EXPECT_EQ(asked, 0) << "the farmer is asked only for the candidates it gives";
}

class ShellCompletion : public ClientFixture {
 protected:
  ShellCompletion() {
    clone_ = farmerRepo("app");
    storeToken("tok-ann");
    addChange({.Num = 7,
               .Head = fakeSHA('a'),
               .Checks = std::vector<core::Check>{{.Dir = "/", .Name = "vet", .RunID = 1},
                                                  {.Dir = "/web", .Name = "lint", .RunID = 2}},
               .HeadState = "pending"});
    addChange({.Num = 9, .Status = "merged"});
    // A change branch only this clone has, one of a merged change, one of another repo, and a
    // branch of no change.
    git(clone_, {"branch", "APP-2"});
    git(clone_, {"branch", "APP-9"});
    git(clone_, {"branch", "WEB-3"});
    git(clone_, {"branch", "topic"});
    git(clone_, {"checkout", "-q", "-b", "APP-7"});
  }

  // COMPREPLY after the bash function ran on words (after "kelvane"), one per line.
  Ran bash(const Words& words, const std::vector<std::string>& extra = {}) {
    Words argv = {"bash", "-c",
                  "source <(kelvane completion bash) || exit 9\n"
                  "COMP_WORDS=(kelvane \"$@\"); COMP_CWORD=$#\n"
                  "_kelvane\n"
                  "printf '%s\\n' \"${COMPREPLY[@]}\"",
                  "bash"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, clone_, "", extra);
  }

  // What the zsh function hands compadd for words, one per line.
  Ran zsh(const Words& words) {
    Words argv = {
        "zsh", "-f", "-c",
        "compadd() { while [[ $1 != -- ]]; do shift; done; shift; print -rl -- \"$@\"; }\n"
        "source <(kelvane completion zsh) || exit 9\n"
        "words=(kelvane \"$@\"); CURRENT=$#words\n"
        "_kelvane",
        "zsh"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, clone_);
  }

  std::string clone_;
};

struct ShellCase {
  Words words;  // as the shell splits them; bash splits at '=' too
  std::string want;
};

// Cases both shells complete alike.
const ShellCase kCommon[] = {
    {{"sh"}, "show\n"},
    {{"show", "--j"}, "--json\n"},
    {{"deploy", "li"}, "list\nlive\n"},
    {{"show", ""}, "APP-2\nAPP-7\n"},  // the open change and the unfinished local branch
    {{"check", ""}, "APP-2\nAPP-7\nvet\nweb/lint\n"},
    {{"check", "APP-7", "w"}, "web/lint\n"},
    {{"list", "--repo", ""}, "app\n"},
};

TEST_F(ShellCompletion, Bash) {
  for (const ShellCase& c : kCommon) {
    Ran r = bash(c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << "kelvane " << joined(c.words) << "<TAB>";
    EXPECT_EQ(r.err, "");
  }
  // "--color=al" reaches bash's function as three words; what it offers replaces what follows
  // the '=', as readline does.
  const ShellCase split[] = {
      {{"check", "--color", "=", "al"}, "always\n"},
      {{"check", "--color", "="}, "always\nauto\nnever\n"},
      {{"check", "--color", "=", ""}, "always\nauto\nnever\n"},
      {{"check", "--color", "=", "never", "v"}, "vet\n"},
  };
  for (const ShellCase& c : split) {
    Ran r = bash(c.words);
    EXPECT_EQ(r.out, c.want) << "kelvane " << joined(c.words) << "<TAB>";
  }
}

TEST_F(ShellCompletion, Zsh) {
  if (!std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  Ran syntax = run({"sh", "-c", "kelvane completion zsh | zsh -n"});
  EXPECT_EQ(syntax.status, 0) << syntax.err;
  for (const ShellCase& c : kCommon) {
    Ran r = zsh(c.words);
    EXPECT_EQ(r.out, c.want) << "kelvane " << joined(c.words) << "<TAB>";
    EXPECT_EQ(r.err, "");
  }
  // zsh keeps "--color=al" whole.
  Ran r = zsh({"check", "--color=al"});
  EXPECT_EQ(r.out, "--color=always\n");
}

TEST_F(ShellCompletion, AFarmerThatIsDownCostsLittleAndSaysNothing) {
  // A farmer that accepts the connection and answers only when the test is over.
  struct Hang {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
  };
  auto hang = std::make_shared<Hang>();
  farmer_.intercept = [hang](const Seen&) -> std::optional<Answer> {
    std::unique_lock lock(hang->mu);
    hang->cv.wait_for(lock, std::chrono::seconds(60), [&] { return hang->over; });
    return std::nullopt;
  };
  auto start = std::chrono::steady_clock::now();
  Ran r = kelvane({"__complete", "show", ""}, clone_);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "APP-2\nAPP-7\nAPP-9\n") << "the local branches still, all of them";
  EXPECT_EQ(r.err, "");
  // The client gives up after about 2 seconds; the bound leaves room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(15));
  {
    std::lock_guard lock(hang->mu);
    hang->over = true;
  }
  hang->cv.notify_all();
  // Without a token or a farmer at all.
  r = kelvane({"__complete", "check", ""}, home_, "", {"KELVANE_URL=http://127.0.0.1:1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The table offers exactly the options each command's parser takes.
TEST_F(ShellCompletion, OptionsMatchTheCommands) {
  for (const CompletionEntry& entry : completionEntries()) {
    if (!entry.help) continue;
    Words args = splitAt(entry.path, ' ');
    args.push_back("--help");
    Ran r = kelvane(args, home_);
    SCOPED_TRACE(std::string(entry.path));
    EXPECT_EQ(r.status, 0) << r.err;
    Words took, offered;
    size_t at = r.err.find("Usage of ");
    ASSERT_NE(at, std::string::npos) << r.err;
    for (const std::string& line : splitAt(std::string_view(r.err).substr(at), '\n')) {
      if (!line.starts_with("  -")) continue;
      took.push_back(line.substr(3, line.find_first_of(" \t", 3) - 3));
    }
    for (const auto& o : entry.options) offered.emplace_back(o.name);
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, took);
  }
}

TEST_F(ShellCompletion, UsageMistakes) {
  for (const Words& args :
       {Words{"completion"}, Words{"completion", "fish"}, Words{"completion", "bash", "zsh"}}) {
    Ran r = kelvane(args);
    EXPECT_EQ(r.status, 2) << joined(args);
    EXPECT_EQ(r.err, "usage: kelvane completion bash|zsh\n") << joined(args);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kelvane::client::testing
