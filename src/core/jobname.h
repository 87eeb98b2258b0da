// The text form of a Job, as used in live-output URLs: web/0a1b/services/api/test.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/records.h"

namespace kelvane::core {

// Repo, SHA, Dir and Name joined as a cleaned slash-separated path (duplicate slashes collapse,
// empty parts drop out): {web 0a1b / test} gives web/0a1b/test.
std::string jobText(const Job& job);

// The inverse of jobText: the repo before the first slash, the hexadecimal hash up to the next
// (any length, even empty), the name after the last, and the directory between them ("/" when
// none). Fails with "bad job: no repo", "bad job: bad repo", "bad job", "bad job: non-hex char
// in commit hash" or "bad job: no name".
Result<Job> parseJob(std::string_view text);

// Whether text can be a job's directory or name: a box echoes both back in every poll and
// report, which refuse control characters (below 0x20, DEL), and the database holds only
// valid UTF-8.
bool isJobText(std::string_view text);

// text as a terminal or a page may show it: itself when every character is printable, else
// the escapes of its quoted form (quote() without the quotes), so that a control character
// or a byte that is not UTF-8 shows as \x01 and never acts.
std::string printableText(std::string_view text);

// path cleaned lexically: repeated slashes collapse, "." and ".." elements resolve, trailing
// slashes go; "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace kelvane::core
