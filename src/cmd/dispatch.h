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

// What each word runs. Words not set here answer "<word>: not available yet".
struct Commands {
  Command list, show, check, open, checkout, edit, comment, close, merge, repo;
  Command deployList, deployLive, login, gitSetup, setupGit, dbInit, dbMigrate;
  Command farmer, runner;
};

// The commands this build provides.
const Commands& builtinCommands();

// Runs argv (argv[0] is the program) against cmds; returns the exit status.
int dispatch(const Args& argv, const Commands& cmds, std::ostream& err);

}  // namespace kelvane::cmd
