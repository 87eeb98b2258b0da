// A branch's tip read from a repository's ref files (the loose ref, else packed-refs) without
// running git: for questions asked so often that starting a git process for each would cost
// more than the answer. Anything it cannot read plainly is left to git.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::git {

// The object id ref (a full name under refs/) names in the repository at gitDir; none when the
// name is not a plain one, the ref is missing, symbolic or unreadable: ask git then.
std::optional<std::string> readRefFile(std::string_view gitDir, std::string_view ref);

}  // namespace kelvane::git
