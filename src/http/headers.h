// HTTP header fields, looked up regardless of the name's letter case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::http {

class Headers {
 public:
  // The first value of name, or "".
  std::string get(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every field of name with this one.
  void set(std::string name, std::string value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }
  // In the order they were added or received.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace kelvane::http
