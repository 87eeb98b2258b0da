/*
 * Derives answers from the shared records' text fields and tests slug text one byte at a time,
 * without changing a record or keeping state.
 */
#include "core/records.h"

namespace kelvane::core {

const ErrorKind kSyntaxError{"syntax error"};

std::string Check::fullName() const {
  std::string_view dir = Dir;
  // Strips one slash at most: "/web" becomes "web", while "/" becomes empty and takes the
  // bare-name return below.
  if (!dir.empty() && dir[0] == '/') dir.remove_prefix(1);
  if (dir.empty()) return Name;
  std::string out(dir);
  out += '/';
  out += Name;
  return out;
}

std::string_view Check::verdict() const {
  if (State == kStatePending) return "pending";
  if (State == kStateSuccess) return "ok";
  // Includes a State never filled in, which is empty.
  return "fail";
}

bool isSlug(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Bytes of non-ASCII characters fall outside these ranges, so accented letters fail.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isSlugText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An empty or unread HeadState counts as not settled, just like pending.
bool Change::settled() const { return HeadState == kHeadGreen || HeadState == kHeadFailed; }

}  // namespace kelvane::core
