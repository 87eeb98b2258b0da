// How the client shows changes, checks and times to a person.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "client/api.h"
#include "client/farmer_url.h"
#include "core/records.h"

namespace kelvane::client {

// "just now", "1 minute ago", "5 hours ago", "2 days ago" (rounded down); "" for a zero time.
std::string ago(TimePoint t, TimePoint now);

// The first 7 characters of a commit; "= base" for none.
std::string shortHead(std::string_view sha);

// Every line of text (trailing newlines removed) behind four spaces, empty lines too.
std::string indent(std::string_view text);

// "%.1fs" of a run time in milliseconds: 12.3s.
std::string seconds(int64_t elapsedMS);

// The change as `kelvane show` prints it: ID, title, body, conflicts, status, author, head, the
// head's checks (with their pages on base) and the comments.
void printChange(std::ostream& out, const core::Change& c, const FarmerURL& base, TimePoint now);

// --json: the farmer's answer to GET path, which must read as T (one of the records call()
// decodes), printed as it came (shownJSON) to out.
template <class T>
Status printJSON(std::ostream& out, const Client& client, std::string_view path,
                 const Query& query = {});

}  // namespace kelvane::client
