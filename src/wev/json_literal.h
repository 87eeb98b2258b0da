// Values written into a script as JavaScript literals.
#pragma once

#include <string>

#include "wev/value.h"

namespace kelvane::wev {

// Appends v as a JSON literal that cannot end the script element it stands in: <, >, &,
// U+2028 and U+2029 are written as \uXXXX escapes. Texts become strings, maps and records
// objects, lists arrays; nil, null values, functions and non-finite floats null. SafeJS is
// written as it is.
void appendJSLiteral(std::string& out, const Value& v);

}  // namespace kelvane::wev
