// The command-line client's commands. Each takes the arguments after its command words and
// returns success or the error to print; listings go to standard output, confirmations,
// progress and prompts to standard error.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kelvane::client {

using Args = std::vector<std::string>;

// Changes: list, show (and show --wait), edit, comment (edit, delete), close, merge, open.
Status list(const Args& args);
Status show(const Args& args);
Status edit(const Args& args);
Status comment(const Args& args);
Status close(const Args& args);
Status merge(const Args& args);
Status open(const Args& args);

// A change on this machine and its checks: checkout, check.
Status checkout(const Args& args);
Status check(const Args& args);
// The worktrees and branches of merged and closed changes.
Status prune(const Args& args);

// Repos, deploys and set-up.
Status repo(const Args& args);
Status deployList(const Args& args);
Status deployLive(const Args& args);
Status gitSetup(const Args& args);
// The deprecated set-up with prompts.
Status setupGit(const Args& args);

// Shell completion: the script for bash or zsh, and the candidates it asks this program for
// (`kelvane __complete <words after kelvane>`, the last being the word completed).
Status completion(const Args& args);
Status complete(const Args& args);

}  // namespace kelvane::client
