// Checkfile: the checks of one directory, one "name: command" per line.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane::core {

// The longest line a Checkfile may have, line feed included, and the error past it.
inline constexpr size_t kMaxCheckfileLine = 64 * 1024;
extern const Error errLineTooLong;

// Check name to command. Blank lines and lines starting with '#' are skipped; a name is
// [A-Za-z0-9_]+ before the first colon, the command the trimmed rest (possibly empty); a later
// line replaces an earlier one of the same name. A bad line fails with a syntax error (kind
// kSyntaxError) "bad line: <the line as read>"; a line over kMaxCheckfileLine fails too.
using Checkfile = std::map<std::string, std::string>;

Result<Checkfile> parseCheckfile(std::istream& in);
Result<Checkfile> parseCheckfile(std::string_view text);
// The same, telling which line (1 for the first) it stopped at through failedLine, which is
// left alone on success.
Result<Checkfile> parseCheckfile(std::string_view text, size_t& failedLine);

}  // namespace kelvane::core
