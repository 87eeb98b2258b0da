// URL pieces the server parses and builds: query values and clean paths (the escapes
// themselves are in base/url.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvane::http {

// Name → values pairs in the order they arrived; a name may repeat.
class Values {
 public:
  // The first value of name, or "".
  std::string get(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every value of name with this one.
  void set(std::string name, std::string value);
  void del(std::string_view name);
  bool empty() const { return pairs_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  // "a=1&b=x+y", escaped as a query, in insertion order.
  std::string encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses "a=1&b=2" (application/x-www-form-urlencoded, '+' is a space). Pairs with bad
// escapes are skipped; the first such problem is returned in err when given.
Values parseQuery(std::string_view raw, std::string* err = nullptr);

// What is wrong with a text that people or tools send, as the end of a sentence naming it
// ("holds a zero byte", "is not valid UTF-8"); empty when nothing is. Neither kind can be
// stored as text, so such values are refused where they come in.
std::string_view textFault(std::string_view s);

// The shortest path equal to p after resolving ".", ".." and repeated slashes; always starts
// with '/', and keeps a trailing slash (except that "/" stays "/").
std::string cleanPath(std::string_view p);

}  // namespace kelvane::http
