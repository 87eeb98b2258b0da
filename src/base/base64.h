// Standard Base64 with padding (RFC 4648 section 4).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane {

std::string base64Encode(std::string_view bytes);

// Line breaks (\r, \n) are skipped; anything else outside the alphabet, missing or misplaced
// padding fails with "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text);

}  // namespace kelvane
