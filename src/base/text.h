// Text forms the system prints: quoted strings and trimmed text.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// s as a double-quoted string literal: printable UTF-8 is kept; the quote, the backslash and
// \a \b \f \n \r \t \v are escaped; other bytes below 0x20, DEL and invalid UTF-8 bytes become
// \xNN; other non-printable characters \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// s without leading and trailing white space (Unicode white space, see isSpace).
std::string_view trimSpace(std::string_view s);

// s with the ASCII letters A-Z lowered; every other byte is kept as it is.
std::string asciiLower(std::string_view s);

}  // namespace kelvane
