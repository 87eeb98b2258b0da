/*
 * Keeps query values as an ordered list of pairs, converts them to and from query text, checks
 * text for storable content and normalizes paths. parseQuery splits on the raw '&' and '=' before
 * unescaping, so an escaped separator stays part of its name or value. Lookups scan the list from
 * the front and compare names exactly, case included.
 */
#include "http/url.h"

#include <algorithm>

#include "base/unicode.h"
#include "base/url.h"

namespace kelvane::http {

std::string Values::get(std::string_view name) const {
  for (auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return {};
}

std::vector<std::string> Values::all(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [n, v] : pairs_) {
    if (n == name) out.push_back(v);
  }
  return out;
}

bool Values::has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](auto& p) { return p.first == name; });
}

void Values::add(std::string name, std::string value) {
  pairs_.emplace_back(std::move(name), std::move(value));
}

// The new pair goes to the end, so setting a name that exists can change the order encode()
// writes.
void Values::set(std::string name, std::string value) {
  del(name);
  add(std::move(name), std::move(value));
}

void Values::del(std::string_view name) {
  std::erase_if(pairs_, [&](auto& p) { return p.first == name; });
}

std::string Values::encode() const {
  std::string out;
  for (auto& [n, v] : pairs_) {
    if (!out.empty()) out += '&';
    out += queryEscape(n);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

std::string_view textFault(std::string_view s) {
  // A zero byte is valid UTF-8, so it needs a check of its own.
  if (s.find('\0') != std::string_view::npos) return "holds a zero byte";
  if (!validUTF8(s)) return "is not valid UTF-8";
  return {};
}

Values parseQuery(std::string_view raw, std::string* err) {
  Values v;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c", while "a" alone gives an empty
    // value.
    std::string_view val = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = unescape(k, true);
    auto value = key ? unescape(val, true) : Result<std::string>();
    if (!key || !value) {
      // Writing only into an empty err keeps the first problem; a string that comes in non-empty
      // is left unchanged.
      if (err && err->empty()) err->assign((key ? value.error() : key.error()).message());
      continue;
    }
    v.add(std::move(*key), std::move(*value));
  }
  return v;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      // With nothing left to drop, ".." is ignored, so "/../a" becomes "/a" and the result cannot
      // climb above the root.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // Looks at the last character of the input: "/a/./b/../c/" gives "/a/c/", but "/a/b/." gives
  // "/a/b".
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace kelvane::http
