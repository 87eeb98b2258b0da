#include "cmd/dispatch.h"

#include <algorithm>
#include <ostream>

#include "base/flags.h"
#include "client/terminal_text.h"
#include "cmd/version.h"

namespace kelvane::cmd {

std::string versionText() {
  return std::string("kelvane ") + kVersion + " (commit " + kBuildCommit + ")\n";
}

// The descriptions start at column 46 (counting from 1), those of `db init` and `login` two
// earlier, and a form leaves at least two spaces before its description. Longer command words
// (completion is 10 bytes) only make longer forms: the column stays at 46 while every form fits
// in 41 bytes (39 for the early two), and only a form that does not fit moves it right, for
// every line at once, the early two staying two columns ahead of the rest.
std::string_view usageText() {
  struct Line {
    std::string_view form, desc;
    bool early = false;  // starts two columns before the others
  };
  static const Line lines[] = {
      {"kelvane list [--repo R] [--all]", "open changes, recent activity first"},
      {"kelvane show [ID]", "one change, and its checks"},
      {"kelvane show [ID] --wait [--timeout D]", "the same, once its checks finish"},
      {"kelvane check [ID] <name>", "one check's output; nonzero if it failed"},
      {"kelvane open [ID]", "one change, in a browser"},
      {"kelvane checkout [ID]", "worktree for a change; prints its path"},
      {"kelvane edit [ID]", "title/description on stdin, or $EDITOR"},
      {"kelvane comment [ID]", "body on stdin, or $EDITOR"},
      {"kelvane comment edit <N>", "body on stdin, or $EDITOR"},
      {"kelvane comment delete <N>", "retract your own comment"},
      {"kelvane close [ID]", "close w/o merge"},
      {"kelvane merge [ID]", "squash-merge into the base branch"},
      {"kelvane prune [--yes]", "remove worktrees of merged/closed changes"},
      {},
      {"kelvane repo add <slug>", "register cwd clone with farmer and move origin"},
      {"kelvane repo list", "registered repos"},
      {"kelvane deploy live [--repo R]", "what is running, and what it shipped"},
      {"kelvane deploy list [--repo R]", "deploys, newest first"},
      {"kelvane show --json [ID]", "as JSON; list and deploy take --json too"},
      {"kelvane completion bash|zsh", "shell completion script"},
      {"kelvane help", "this text"},
      {"kelvane --version", "version and the commit it was built from"},
      {},
      {"kelvane farmer", ""},
      {"kelvane runner", ""},
      {"kelvane db init", "fresh database: schema, migrations marked applied", true},
      {"kelvane login <email>", "print a login link (run on the farmer VM, over ssh)", true},
      {"kelvane db migrate", ""},
      {"kelvane git setup <farmer-git-url>", "token on stdin"},
  };
  static const std::string text = [] {
    size_t column = 46;
    for (const Line& l : lines) {
      if (!l.desc.empty()) column = std::max(column, 2 + l.form.size() + 2 + 1 + (l.early ? 2 : 0));
    }
    std::string t = "usage:\n";
    for (const Line& l : lines) {
      if (!l.form.empty()) {
        std::string row = "  " + std::string(l.form);
        if (!l.desc.empty()) {
          row.resize(column - 1 - (l.early ? 2 : 0), ' ');
          row += l.desc;
        }
        t += row;
      }
      t += '\n';
    }
    return t;
  }();
  return text;
}

namespace {

Status run(const Command& c, std::string_view word, const Args& args) {
  if (!c) return fail(std::string(word) + ": not available yet");
  return c(args);
}

}  // namespace

int dispatch(const Args& argv, const Commands& cmds, std::ostream& out, std::ostream& err) {
  auto usage = [&] {
    err << usageText() << std::flush;
    return 2;
  };
  if (argv.size() < 2) return usage();
  const std::string& word = argv[1];
  if (word.size() < 2 || word.size() > kMaxWord) return usage();
  Args rest(argv.begin() + 2, argv.end());

  // Asked for, help is an answer: standard output, status 0.
  if (word == "help" || word == "--help" || word == "-h") {
    out << usageText() << std::flush;
    return 0;
  }
  if (word == "--version") {
    out << versionText() << std::flush;
    return 0;
  }

  if (word == "farmer" || word == "runner") {
    const Command& c = word == "farmer" ? cmds.farmer : cmds.runner;
    if (!c) {
      err << word << ": not available yet\n";
      return 1;
    }
    // The roles report their own fatal errors and end the process themselves.
    (void)c(rest);
    return 0;
  }

  Status st;
  if (word == "list")
    st = run(cmds.list, word, rest);
  else if (word == "show")
    st = run(cmds.show, word, rest);
  else if (word == "check")
    st = run(cmds.check, word, rest);
  else if (word == "open")
    st = run(cmds.open, word, rest);
  else if (word == "checkout")
    st = run(cmds.checkout, word, rest);
  else if (word == "edit")
    st = run(cmds.edit, word, rest);
  else if (word == "comment")
    st = run(cmds.comment, word, rest);
  else if (word == "close")
    st = run(cmds.close, word, rest);
  else if (word == "merge")
    st = run(cmds.merge, word, rest);
  else if (word == "prune")
    st = run(cmds.prune, word, rest);
  else if (word == "completion")
    st = run(cmds.completion, word, rest);
  else if (word == "__complete")
    st = run(cmds.complete, word, rest);
  else if (word == "repo")
    st = run(cmds.repo, word, rest);
  else if (word == "login")
    st = run(cmds.login, word, rest);
  else if (word == "deploy") {
    if (rest.empty() || (rest[0] != "list" && rest[0] != "live")) {
      st = fail("usage: kelvane deploy list|live");
    } else {
      Args sub(rest.begin() + 1, rest.end());
      st = rest[0] == "list" ? run(cmds.deployList, "deploy list", sub)
                             : run(cmds.deployLive, "deploy live", sub);
    }
  } else if (word == "git") {
    if (rest.empty() || rest[0] != "setup") {
      st = fail("usage: kelvane git setup <farmer-git-url>");
    } else {
      st = run(cmds.gitSetup, "git setup", Args(rest.begin() + 1, rest.end()));
    }
  } else if (word == "db") {
    if (rest.size() != 1 || (rest[0] != "init" && rest[0] != "migrate")) {
      st = fail("usage: kelvane db init|migrate");
    } else {
      st = rest[0] == "init" ? run(cmds.dbInit, "db init", {})
                             : run(cmds.dbMigrate, "db migrate", {});
    }
  } else if (word == "migrate") {
    err << "kelvane migrate is deprecated; use kelvane db migrate\n" << std::flush;
    st = run(cmds.dbMigrate, "db migrate", {});
  } else if (word == "setup-git") {
    err << "kelvane setup-git is deprecated; use kelvane git setup\n" << std::flush;
    st = run(cmds.setupGit, "setup-git", rest);
  } else {
    return usage();
  }
  if (!st) {
    // Errors quote what the farmer said (its refusals, names, IDs): a terminal gets no escape
    // sequence from them.
    err << client::shown(st.error().message(), client::Shown::text) << "\n" << std::flush;
    if (findKind(st.error(), kHelpRequested) != nullptr) return 0;
    if (findKind(st.error(), kUsageError) != nullptr) return 2;
    return 1;
  }
  return 0;
}

}  // namespace kelvane::cmd
