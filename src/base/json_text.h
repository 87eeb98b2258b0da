// JSON text as the system writes it for browsers and clients: strings escaped so that the text
// is safe inside HTML and in one line of an event stream.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// s as one JSON string: the standard escapes, the other control characters and DEL as \u00XX,
// <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, and each invalid UTF-8 byte
// as U+FFFD. A line feed is written \n, so the string never spans two lines.
std::string jsonString(std::string_view s);
void appendJSONString(std::string& out, std::string_view s);

// Valid JSON text with every <, > and & (which JSON only has inside strings) written as
// \u003c, \u003e and \u0026, as jsonString writes them.
std::string htmlSafeJSON(std::string_view json);

}  // namespace kelvane
