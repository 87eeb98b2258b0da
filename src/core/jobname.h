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

// path cleaned lexically: repeated slashes collapse, "." and ".." elements resolve, trailing
// slashes go; "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace kelvane::core
