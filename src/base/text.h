// Text forms the system prints and compares: quoted strings, HTML text, shell words, trimmed
// text and names compared regardless of case.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// s as a double-quoted string literal: printable UTF-8 is kept; the quote, the backslash and
// \a \b \f \n \r \t \v are escaped; other bytes below 0x20, DEL and invalid UTF-8 bytes become
// \xNN; other non-printable characters \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// r as a single-quoted character literal, escaped as quote() escapes it but with the single
// quote escaped instead of the double one: 'a', '\n', '\''.
std::string quoteRune(char32_t r);

// Appends s for HTML text or a quoted attribute value: & < > " ' as &amp; &lt; &gt; &#34; &#39;,
// and the zero byte, which browsers handle each their own way, as U+FFFD. Every other byte,
// invalid UTF-8 included, is kept.
void appendHTMLEscaped(std::string& out, std::string_view s);
std::string htmlEscape(std::string_view s);

// s as one word for a POSIX shell: single-quoted, each single quote written '\''.
std::string shellQuote(std::string_view s);

// s without leading and trailing white space (Unicode white space, see isSpace).
std::string_view trimSpace(std::string_view s);

// s with the ASCII letters A-Z lowered; every other byte is kept as it is.
std::string asciiLower(std::string_view s);

// Whether a and b are equal with the ASCII letters A-Z taken as a-z; other bytes (non-ASCII
// letters among them) must match exactly.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace kelvane
