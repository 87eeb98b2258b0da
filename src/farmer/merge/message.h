// The squash commit's message: the change's title and body, then trailers crediting everyone
// who authored or was credited in a commit of the change (Co-Authored-By) and everyone who
// commented on it (Reviewed-by), the change's author excepted, each once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/records.h"
#include "db/pool.h"
#include "farmer/accounts/accounts.h"
#include "git/git.h"

namespace kelvane::farmer::merge {

// Whether a line reads as a trailer: a non-empty key of ASCII letters and '-', ": ", and a
// non-empty value (blanks count).
bool isTrailer(std::string_view line);

// The message with the trailer lines after it: joined to the message's own trailer block when
// its last line is a trailer, else after a blank line. No lines: the message unchanged.
std::string appendTrailers(std::string message, const std::vector<std::string>& trailers);

// "Co-Authored-By: Name <email>" for the author of every commit in base..head and every
// Co-Authored-By the commits carry, newest commit first, each once, never the change's author.
// "reading co-authors: <cause>".
Result<std::vector<std::string>> coAuthors(const Context& ctx, const git::Git& git,
                                           std::string_view slug, std::string_view base,
                                           std::string_view head,
                                           const std::optional<accounts::Account>& author);

// "Reviewed-by: Name <email>" for every account that commented on the change, in the order of
// their first comment, each once, never the change's author. "reading reviewers: <cause>".
Result<std::vector<std::string>> reviewers(const Context& ctx, db::Querier& db,
                                           std::string_view slug, int64_t num,
                                           const std::optional<accounts::Account>& author);

// Title, a blank line and the body (when there is one), then the co-author and reviewer
// trailers not already written in it, ending with one newline.
Result<std::string> mergeMessage(const Context& ctx, const git::Git& git, db::Querier& db,
                                 const core::Change& change,
                                 const std::optional<accounts::Account>& author,
                                 std::string_view base, std::string_view head);

}  // namespace kelvane::farmer::merge
