// Base64: the standard alphabet with padding (RFC 4648 section 4), and the URL-safe one without
// padding (section 5) for values that travel in cookies and links.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane {

std::string base64Encode(std::string_view bytes);

// Line breaks (\r, \n) are skipped; anything else outside the alphabet, missing or misplaced
// padding fails with "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text);

// The URL-safe alphabet ('-' and '_' for '+' and '/'), no '=' padding.
std::string base64URLEncode(std::string_view bytes);

}  // namespace kelvane
