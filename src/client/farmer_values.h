// Values the farmer answered that the client puts into git arguments and paths, checked first:
// an answer can never become a git option or a path outside the places it belongs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane::client {

// A change branch is a change ID (so only slug characters, '-' and base-32 digits) and never
// starts with '-'. Error: "farmer answered a bad branch name <quoted>".
Status checkBranch(std::string_view branch);

// A full commit hash: 40 hexadecimal characters. Error: "farmer answered a bad commit <quoted>".
Status checkCommit(std::string_view sha);

// A repo slug: ASCII letters, digits, '_' and '-'. Error: "farmer answered a bad repo slug
// <quoted>".
Status checkSlug(std::string_view slug);

// The change ID in its canonical form, made here from the parsed text rather than taken as
// sent. Error: "farmer answered a bad change id <quoted>".
Result<std::string> checkChangeID(std::string_view id);

}  // namespace kelvane::client
