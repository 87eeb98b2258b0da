// Change IDs: the repo slug upper-cased, a hyphen, and the change number in Crockford's Base32
// (WEB-1F). The number is the truth; the text is how people name it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane::core {

// changeID("web", 47) == "WEB-1F"
std::string changeID(std::string_view slug, uint64_t num);

// n in Crockford's Base32: upper case, most significant digit first, no leading zeros, "0"
// for zero.
std::string encodeCrock32(uint64_t n);

// Crockford's Base32 digits, most significant first; lower case allowed, I and L read as 1, O as
// 0. Fails with "bad base32: empty", "bad base32: bad char <c>", or "bad base32: value overflows
// 64 bits" (so that no two texts of different length name the same number by wrapping around).
Result<uint64_t> decodeCrock32(std::string_view text);

struct ChangeRef {
  std::string Repo{};  // lower case
  uint64_t Num = 0;
};

// "my-repo-2A" gives {"my-repo", 74}: the number follows the last hyphen. Fails with "bad change
// id: want <slug>-<counter>", "bad change id: bad repo", or decodeCrock32's error.
Result<ChangeRef> parseChangeID(std::string_view text);

}  // namespace kelvane::core
