// Which change a command means: the ID it was given, else the one the checked-out branch names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvane::client {

// The branch checked out in the working directory (`git rev-parse --abbrev-ref HEAD`); "" when
// git cannot say. A detached head reads "HEAD".
std::string currentBranch();

// The commit checked out in the working directory; "" when git cannot say.
std::string headCommit();

// The change ID, canonical (upper-case slug, '-', base-32 number): the first argument when there
// is one (any repo's change may be named), else the current branch when it is a change ID of
// repo (any repo's when repo is empty). Errors: "<arg> is not a change id; name one, as in
// `kelvane show CI-1`", "no change id given and no current branch", "branch <name> is not a
// change id; name one, as in `kelvane show CI-1`".
Result<std::string> changeID(std::string_view repo, const std::vector<std::string>& args);

// Whether text parses as a change ID.
bool isChangeID(std::string_view text);

// text as a canonical change ID, or "" when it is none.
std::string canonicalID(std::string_view text);

}  // namespace kelvane::client
