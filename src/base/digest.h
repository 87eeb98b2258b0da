// Digests and the comparison of secrets: the one place the system calls the crypto library for
// them.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// The lower-case hexadecimal SHA-256 digest of data.
std::string sha256Hex(std::string_view data);

// The lower-case hexadecimal MD5 digest of data (content names only, never secrets).
std::string md5Hex(std::string_view data);

// Whether a equals b, in time that depends on neither: both are digested first, so the
// comparison reveals neither a secret nor its length.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Whether a presented token got equals the configured want, as constantTimeEqual; an empty want
// (a secret left unset) matches nothing.
bool tokenMatches(std::string_view want, std::string_view got);

}  // namespace kelvane
