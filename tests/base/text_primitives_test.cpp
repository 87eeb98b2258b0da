// The one implementation of each text job the modules share: HTML text, JSON strings, quoted
// words, names compared regardless of case, URLs, and the system's words for an errno.
#include <gtest/gtest.h>

#include <cerrno>

#include "base/json_text.h"
#include "base/system_error.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"

namespace kelvane {
namespace {

using namespace std::string_literals;

// Checks two entry points against one table: htmlEscape returns a new string, appendHTMLEscaped
// adds to an existing one, and they must agree. The quote characters are escaped as well as the
// angle brackets, so the result also fits inside an attribute value in either kind of quotes.
TEST(TextPrimitives, HTMLEscape) {
  struct Case {
    // These are std::string and not C strings because some rows hold zero bytes. Such a row needs
    // the s suffix: "a\0b"s has three bytes, while the bare literal would be cut at the zero and
    // the row would test "a" alone.
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"&amp;", "&amp;amp;"},  // already escaped text is text
      // Browsers drop, keep or replace a zero byte each their own way.
      {"a\0b"s,
       "a\xef\xbf\xbd"
       "b"},
      {"\0\0"s, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      // Invalid UTF-8 cannot form markup; it is kept for the browser to replace.
      {"bad \xff\xc3<", "bad \xff\xc3&lt;"},
  };
  for (const auto& c : cases) {
    // quote() makes control bytes and invalid UTF-8 readable in the failure message.
    EXPECT_EQ(htmlEscape(c.in), c.want) << quote(c.in);
    // The prefix shows that the appending form keeps what out already holds and does not escape
    // it: "a<b>c" must give "<p>a&lt;b&gt;c".
    std::string out = "<p>";
    appendHTMLEscaped(out, c.in);
    EXPECT_EQ(out, "<p>" + c.want) << quote(c.in);
  }
}

TEST(TextPrimitives, JSONString) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\nb\r\tc", "\"a\\nb\\r\\tc\""},
      {"<b>&\"\\", "\"\\u003cb\\u003e\\u0026\\\"\\\\\""},
      {"\x01\x1f"s, "\"\\u0001\\u001f\""},
      {"a\0b"s, "\"a\\u0000b\""},
      {"del\x7f", "\"del\\u007f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      // They end a line in JavaScript source.
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad \xff\xc3 end", "\"bad \\ufffd\\ufffd end\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not UTF-8
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // U+FFFD itself is valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.want) << quote(c.in);
    // As with the HTML form, the text already in out must survive unchanged in front of the new
    // string.
    std::string out = "x=";
    appendJSONString(out, c.in);
    EXPECT_EQ(out, "x=" + c.want) << quote(c.in);
  }
}

// Covers three forms of quoting. shellQuote wraps a word in single quotes, inside which a shell
// expands nothing, and leaves a newline or $HOME as it is. A single quote cannot be escaped there,
// so the word is closed, an escaped quote added and the word reopened: it's becomes 'it'\''s'.
// quoteRune takes one code point and quote a whole string, and both write unprintable characters
// as escapes.
TEST(TextPrimitives, QuotedWords) {
  struct Case {
    // got is computed while the table is built, which lets rows that call different functions
    // share one loop.
    std::string got, want;
  };
  const Case cases[] = {
      {shellQuote("/srv/git/.github-credentials"), "'/srv/git/.github-credentials'"},
      {shellQuote("/a b/it's;$(x)"), R"('/a b/it'\''s;$(x)')"},
      {shellQuote(""), "''"},
      {shellQuote("'"), R"(''\''')"},
      {shellQuote("\\ \" $HOME `x` *\n"), "'\\ \" $HOME `x` *\n'"},
      // A character literal escapes its own delimiter, as quote() escapes the double quote.
      {quoteRune('a'), "'a'"},
      {quoteRune('\''), R"('\'')"},
      {quoteRune('"'), R"('"')"},
      {quote("'\""), R"("'\"")"},
      {quoteRune('\\'), R"('\\')"},
      {quoteRune('\n'), R"('\n')"},
      {quoteRune(0), R"('\x00')"},
      {quoteRune(0x7f), R"('\x7f')"},
      {quoteRune(U'\u00e9'), "'\xc3\xa9'"},
      {quoteRune(0xad), R"('\u00ad')"},  // soft hyphen: not printable
      {quoteRune(0xe0001), R"('\U000e0001')"},
      {quoteRune(kRuneError), "'\xef\xbf\xbd'"},
  };
  // The rows carry no name; a failure prints both strings, and want identifies the row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A comparison that merely ignored bit 0x20 would accept Content-Length and still be wrong: @ is
// 0x40 and ` is 0x60, the same distance apart as A and a. The non-ASCII rows fix the other limit,
// that folding works on single bytes in the A-Z range and needs no knowledge of UTF-8.
TEST(TextPrimitives, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"AZ", "az", true},
      {"a", "", false},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      // Only A-Z fold: bytes one case bit apart that are not letters stay apart.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      // Non-ASCII letters are compared as bytes, never folded.
      {"\xc3\x89", "\xc3\xa9", false},  // É é
      {"STRASSE",
       "stra\xc3\x9f"
       "e",
       false},  // ß
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << quote(c.a) << " " << quote(c.b);
    // The answer may not depend on the order of the arguments. Swapping also puts the empty string
    // first in one row and the longer string first in another, so a loop that trusts the length of
    // one side is caught.
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << quote(c.b) << " " << quote(c.a);
  }
}

// The wanted texts start in lower case so that they read on after a prefix and a colon; glibc's
// strerror would start them with a capital.
TEST(TextPrimitives, ErrnoText) {
  struct Case {
    int err;
    std::string want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EIO, "input/output error"},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoText(c.err), c.want) << c.err;
}

TEST(TextPrimitives, ParseURL) {
  struct Case {
    std::string in;
    bool absolute = false;  // through parseAbsoluteURL
    // When set, the parse must fail with exactly this message and the parts below are not looked
    // at.
    std::string err = "";
    // The defaults are wanted values too: a part that a row leaves out must come back empty. str
    // is the exception, as the end of the loop shows. Designated initializers must follow the
    // order of declaration, so moving a field here means reordering the rows.
    std::string scheme = "", user = "", host = "", hostname = "", port = "", path = "", query = "",
                fragment = "", str = "";
  };
  const Case cases[] = {
      {.in = "https://Kelvane.example.com:8443/a%20b?x=1#f",
       .scheme = "https",
       .host = "Kelvane.example.com:8443",
       .hostname = "Kelvane.example.com",
       .port = "8443",
       .path = "/a b",
       .query = "x=1",
       .fragment = "f",
       .str = "https://Kelvane.example.com:8443/a%20b?x=1#f"},
      {.in = "HTTP://h", .scheme = "http", .host = "h", .hostname = "h", .str = "http://h"},
      {.in = "http://my-host_1.example~:80",
       .scheme = "http",
       .host = "my-host_1.example~:80",
       .hostname = "my-host_1.example~",
       .port = "80",
       .str = "http://my-host_1.example~:80"},
      {.in = "https://ann:pw@farmer.example:8443/git/app.git",
       .scheme = "https",
       .user = "ann:pw",
       .host = "farmer.example:8443",
       .hostname = "farmer.example",
       .port = "8443",
       .path = "/git/app.git",
       .str = "https://ann:pw@farmer.example:8443/git/app.git"},
      {.in = "http://[::1]:80/",
       .scheme = "http",
       .host = "[::1]:80",
       .hostname = "::1",
       .port = "80",
       .path = "/",
       .str = "http://[::1]:80/"},
      {.in = "http://[2001:db8::5]/x",
       .scheme = "http",
       .host = "[2001:db8::5]",
       .hostname = "2001:db8::5",
       .path = "/x"},
      {.in = "http://h:65535/",
       .scheme = "http",
       .host = "h:65535",
       .hostname = "h",
       .port = "65535",
       .path = "/"},
      {.in = "/only/path", .path = "/only/path", .str = "/only/path"},
      {.in = "/repo/web app", .path = "/repo/web app", .str = "/repo/web%20app"},
      {.in = "", .str = ""},
      {.in = "farmer.example/x", .path = "farmer.example/x"},  // no scheme: a relative path
      {.in = "//h/p", .host = "h", .hostname = "h", .path = "/p"},
      // A scheme followed by no slash is opaque.
      {.in = "localhost:1994", .scheme = "localhost", .str = "localhost:1994"},
      {.in = "http://caf\xc3\xa9.example/",
       .scheme = "http",
       .host = "caf\xc3\xa9.example",
       .hostname = "caf\xc3\xa9.example",
       .path = "/"},

      {.in = "1x:y/z", .err = "parse \"1x:y/z\": first path segment in URL cannot contain colon"},
      {.in = "://x", .err = "parse \"://x\": missing protocol scheme"},
      {.in = "http://x/\n",
       .err = "parse \"http://x/\\n\": net/url: invalid control character in URL"},
      {.in = "http://x/\x7f",
       .err = "parse \"http://x/\\x7f\": net/url: invalid control character in URL"},
      {.in = "http://[::1", .err = "parse \"http://[::1\": missing ']' in host"},
      {.in = "http://[::g]/", .err = "parse \"http://[::g]/\": invalid IPv6 address \"::g\""},
      {.in = "http://[127.0.0.1]/",
       .err = "parse \"http://[127.0.0.1]/\": invalid IPv6 address \"127.0.0.1\""},
      {.in = "http://[::1]x/", .err = "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {.in = "http://h:1x", .err = "parse \"http://h:1x\": invalid port \":1x\" after host"},
      {.in = "http://h:65536/",
       .err = "parse \"http://h:65536/\": invalid port \":65536\" after host"},
      {.in = "http://h:99999999999999999999/",
       .err = "parse \"http://h:99999999999999999999/\": invalid port \":99999999999999999999\" "
              "after host"},
      {.in = "http://a:b:80/",
       .err = "parse \"http://a:b:80/\": invalid character \":\" in host name"},
      {.in = "http://a{b}/", .err = "parse \"http://a{b}/\": invalid character \"{\" in host name"},
      {.in = "http://user@a|b:80",
       .err = "parse \"http://user@a|b:80\": invalid character \"|\" in host name"},
      {.in = "http://exa mple/",
       .err = "parse \"http://exa mple/\": invalid character \" \" in host name"},
      {.in = "http://a%41/", .err = "parse \"http://a%41/\": invalid character \"%\" in host name"},
      {.in = "http://a&b/", .err = "parse \"http://a&b/\": invalid character \"&\" in host name"},
      {.in = "http://h/a b",
       .absolute = true,
       .err = "parse \"http://h/a b\": invalid character \" \" in URL"},
      {.in = "/%4", .err = "parse \"/%4\": invalid URL escape \"%4\""},
      {.in = "/a#%zz", .err = "parse \"/a#%zz\": invalid URL escape \"%zz\""},

      {.in = "http://127.0.0.1:8080/git",
       .absolute = true,
       .scheme = "http",
       .host = "127.0.0.1:8080",
       .hostname = "127.0.0.1",
       .port = "8080",
       .path = "/git"},
      {.in = "HTTPS://Farmer.example.com",
       .absolute = true,
       .scheme = "https",
       .host = "Farmer.example.com",
       .hostname = "Farmer.example.com"},
      {.in = "ssh://git@host/x",
       .absolute = true,
       .scheme = "ssh",
       .user = "git",
       .host = "host",
       .hostname = "host",
       .path = "/x"},
      {.in = "not a url",
       .absolute = true,
       .err = "parse \"not a url\": invalid character \" \" in URL"},
      {.in = "/just/a/path", .absolute = true, .err = "parse \"/just/a/path\": want scheme://host"},
      {.in = "", .absolute = true, .err = "parse \"\": want scheme://host"},
      {.in = "file:///srv/git",
       .absolute = true,
       .err = "parse \"file:///srv/git\": want scheme://host"},
      {.in = "http://:80/", .absolute = true, .err = "parse \"http://:80/\": want scheme://host"},
      {.in = "farmer.example:8080",
       .absolute = true,
       .err = "parse \"farmer.example:8080\": want scheme://host"},
  };
  for (const auto& c : cases) {
    // Names the input on a failure of any of the checks below, which do not mention it themselves.
    SCOPED_TRACE(quote(c.in));
    auto u = c.absolute ? parseAbsoluteURL(c.in) : parseURL(c.in);
    if (!c.err.empty()) {
      // ASSERT and not EXPECT: the next line reads the error, which is there only if the parse
      // failed.
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message(), c.err);
      continue;
    }
    // The lines below dereference the result, so the test has to stop here if there is no URL.
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    if (!c.str.empty() || c.in.empty()) {
      EXPECT_EQ(u->string(), c.str);
    }
  }
  // The table has no field for the opaque part, so it is checked here. What follows "localhost:"
  // is not taken for a port: the table row expects host and port to be empty.
  auto opaque = parseURL("localhost:1994");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "1994");
}

// The two escapers differ on purpose. queryEscape writes a space as + and escapes / and &, which
// would otherwise split a value, while pathEscape writes %20 and keeps /, but escapes ? and #,
// which would end the path.
TEST(TextPrimitives, URLEscapes) {
  struct Case {
    std::string got, want;
  };
  // The second argument of unescape decides whether + means a space, as it does in a query, or
  // stands for itself, as in a path. Hex digits may be in either case. A bad escape is reported
  // with its percent sign and at most two characters after it, quoted, so a newline shows as \n.
  const Case cases[] = {
      {queryEscape("a b&c=d/\xc3\xa9"), "a+b%26c%3Dd%2F%C3%A9"},
      {queryEscape("-_.~"), "-_.~"},
      {pathEscape("/a b/c?d#e"), "/a%20b/c%3Fd%23e"},
      {pathEscape("/x:y@z;$&+,="), "/x:y@z;$&+,="},
      {pathEscape("\0"s), "%00"},
      {unescape("a%20b+c", false).value(), "a b+c"},
      {unescape("a%20b+c", true).value(), "a b c"},
      {unescape("%C3%a9", false).value(), "\xc3\xa9"},
      {unescape("%2", false).error().message(), "invalid URL escape \"%2\""},
      {unescape("%zz", false).error().message(), "invalid URL escape \"%zz\""},
      {unescape("%\n1", false).error().message(), "invalid URL escape \"%\\n1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kelvane
