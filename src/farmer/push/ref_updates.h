// The body of a push report: the ref updates of one push, one "<old> <new> <ref>" line each,
// exactly as git hands them to the post-receive hook.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvane::farmer::push {

// The all-zero hash: as Old, the ref was created; as New, it was deleted.
inline constexpr std::string_view kZeroSHA = "0000000000000000000000000000000000000000";

struct RefUpdate {
  std::string Old{};
  std::string New{};
  std::string Ref{};

  bool deletion() const { return New == kZeroSHA; }
  bool operator==(const RefUpdate&) const = default;
};

// The updates of a report body. Lines end at line feeds (a last line without one counts);
// blank lines are skipped. Fails at the first bad line with "bad ref update %q" (not three
// words), "bad sha in ref update %q" (a hash that is not 40 hex digits) or "bad ref %q" (a ref
// outside refs/).
Result<std::vector<RefUpdate>> parseRefUpdates(std::string_view body);

}  // namespace kelvane::farmer::push
