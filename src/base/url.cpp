/*
 * Splits URL text into its parts, puts them back together, and converts percent escapes both ways.
 * parseAbsoluteURL() adds its demands to parseURL(), which wraps the errors of parseRef(), where
 * the splitting happens. That function cuts off the fragment, the scheme and the query before it
 * looks at host and path, so each step sees only what the earlier ones left. The host keeps its
 * port and brackets as written; hostname() and port() take them apart on demand.
 */
#include "base/url.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include "base/text.h"

namespace kelvane {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shared by hostChar(), queryEscape() and pathEscape(), so a character added here is also accepted
// in host names and left unescaped by both.
bool unreserved(unsigned char c) {
  return isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The port part of host[:port] or [v6][:port], with its colon; "" when none is written.
std::string_view portPart(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {};
  // A last colon before the ']' belongs to the address: "[::1]" has its last colon at 3 and the
  // bracket at 4, so no port. In "[::1]:80" the colon at 5 starts one.
  if (host.starts_with('[') && host.find(']') > colon) return {};
  return host.substr(colon);
}

// A host name holds letters, digits and "-._~"; bytes of UTF-8 are left to name resolution.
// Everything else (sub-delimiters, '%', blanks) is refused as the HTTP client refuses it.
bool hostChar(unsigned char c) { return c >= 0x80 || unreserved(c); }

Status checkPort(std::string_view port) {
  auto bad = [&] { return fail(fmt::format("invalid port {} after host", quote(port))); };
  if (port.empty()) return ok();
  if (port[0] != ':') return bad();
  unsigned value = 0;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return bad();
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value cannot overflow however long the port is. A lone ":"
    // never enters the loop and is accepted.
    if (value > 65535) return bad();
  }
  return ok();
}

// host[:port] or [v6]:port, refused whole when any piece is not what it claims to be.
Status checkHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in host");
    port = host.substr(end + 1);
    if (!port.empty() && port[0] != ':') {
      return fail(fmt::format("invalid port {} after host", quote(port)));
    }
    std::string v6(host.substr(1, end - 1));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, v6.c_str(), &addr) != 1) {
      return fail(fmt::format("invalid IPv6 address {}", quote(v6)));
    }
    name = {};
  } else {
    port = portPart(host);
    // Only the last colon starts the port, so an unbracketed "::1" leaves ":" as the name, which
    // the character check below refuses.
    name = host.substr(0, host.size() - port.size());
  }
  if (auto st = checkPort(port); !st) return st;
  for (char c : name) {
    if (!hostChar(static_cast<unsigned char>(c))) {
      return fail(fmt::format("invalid character {} in host name", quote(std::string(1, c))));
    }
  }
  return ok();
}

Result<URL> parseRef(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first, so that a ':', '?' or '/' inside it is not taken for a delimiter of
  // another part.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), false);
    if (!frag) return fail(frag.error());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, '+', '-', '.', up to the first ':'.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    // A host and port without "//" read as a scheme: "localhost:8080" gives scheme "localhost" and
    // opaque "8080", which parseAbsoluteURL() then refuses for want of a host name.
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = asciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
    } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (u.opaque.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last '@' ends the user part: "a@b@h:80" gives user "a@b" and host "h:80". The user part
    // is stored without decoding.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (auto st = checkHost(authority); !st) return fail(st.error());
    u.host = std::string(authority);
  }
  if (u.opaque.empty()) {
    auto path = unescape(rest, false);
    if (!path) return fail(path.error());
    u.path = std::move(*path);
  }
  return u;
}

}  // namespace

// The view points into host and lasts only as long as that string is unchanged. "[::1]:80" loses
// ":80", then the brackets, leaving "::1".
std::string_view URL::hostname() const {
  std::string_view h = host;
  h.remove_suffix(portPart(h).size());
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return h;
}

std::string_view URL::port() const {
  std::string_view p = portPart(host);
  return p.empty() ? p : p.substr(1);
}

// The user, host, opaque and query parts go out as stored, while the path and fragment, which
// parseRef() decodes, are escaped again.
std::string URL::string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !user.empty()) {
      out += "//";
      if (!user.empty()) out += user + "@";
      out += host;
    }
    std::string p = pathEscape(path);
    // Keeps a relative path from running into the host: host "h" with path "x" gives "//h/x".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + pathEscape(fragment);
  return out;
}

Result<URL> parseURL(std::string_view text) {
  auto u = parseRef(text);
  if (!u) return fail(fmt::format("parse {}", quote(text)), u.error());
  return u;
}

Result<URL> parseAbsoluteURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return u;
  // Checked after parsing, so that a space in a host name is named as such.
  if (text.find(' ') != std::string_view::npos) {
    return fail(fmt::format("parse {}: invalid character \" \" in URL", quote(text)));
  }
  if (u->scheme.empty() || u->hostname().empty()) {
    return fail(fmt::format("parse {}: want scheme://host", quote(text)));
  }
  return u;
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie within s: "%4" at the end fails, while "%41" yields 4 and 1, joined
      // below as 0x41.
      int hi = i + 2 < s.size() ? hexVal(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexVal(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return fail("invalid URL escape " + quote(s.substr(i, 3)));
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Reversed by unescape() with plusIsSpace set: a space becomes '+', and a real '+' becomes "%2B",
// so the two stay distinct.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// Takes a whole path, so '/' is kept. '?', '#' and '%' are escaped because parseRef() would read
// them as delimiters or escapes: "a b?" becomes "a%20b%3F".
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = unreserved(c) || c == '/' || c == '$' || c == '&' || c == '+' || c == ',' ||
                c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

}  // namespace kelvane
