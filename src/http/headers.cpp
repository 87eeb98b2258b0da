/*
 * Keeps header fields in one vector in the order added, duplicates included, and finds them by a
 * linear scan that ignores letter case.
 */
#include "http/headers.h"

#include <algorithm>

#include "base/text.h"

namespace kelvane::http {

// An absent field and an empty one look alike here; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (auto& [n, v] : fields_) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [n, v] : fields_) {
    if (equalFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](auto& f) { return equalFold(f.first, name); });
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Must come before name is moved from. The new field then goes to the end, not to the old one's
  // place.
  del(name);
  add(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](auto& f) { return equalFold(f.first, name); });
}

}  // namespace kelvane::http
