// HTML escaping of text written into markup and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::wev {

// Appends s with & ' < > and " written as &amp; &#39; &lt; &gt; &#34;.
void appendEscaped(std::string& out, std::string_view s);

// s escaped as above; text with nothing to escape is returned as it is.
std::string escapeHTML(std::string_view s);

}  // namespace kelvane::wev
