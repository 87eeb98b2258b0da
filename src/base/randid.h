// Random identifiers from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace kelvane {

// n random bytes as 2n lower-case hexadecimal characters.
Result<std::string> randomHex(size_t n);

}  // namespace kelvane
