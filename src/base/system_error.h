// The system's words for an errno value, in the lower case every message of this system uses.
#pragma once

#include <string>

namespace kelvane {

// "no such file or directory" for ENOENT; a text that starts with an abbreviation ("I/O
// error") keeps its capitals.
std::string errnoText(int err);

}  // namespace kelvane
