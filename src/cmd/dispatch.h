// Command dispatch: the first argument picks the role or client command.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvane::cmd {

using Args = std::vector<std::string>;
using Command = std::function<Status(const Args&)>;

// The usage text, byte for byte.
std::string_view usageText();

// The longest command word (completion, __complete); any longer word is the usage text at once.
inline constexpr size_t kMaxWord = 10;

// What each word runs. Words not set here answer "<word>: not available yet".
struct Commands {
  Command list, show, check, open, checkout, edit, comment, close, merge, prune, repo;
  Command deployList, deployLive, login, gitSetup, setupGit, dbInit, dbMigrate;
  Command completion, complete;
  Command farmer, runner;
};

// The commands this build provides.
const Commands& builtinCommands();

// Runs argv (argv[0] is the program) against cmds; returns the exit status. Help and the
// version that were asked for go to out; the usage text after a mistake and errors to err.
int dispatch(const Args& argv, const Commands& cmds, std::ostream& out, std::ostream& err);

}  // namespace kelvane::cmd
