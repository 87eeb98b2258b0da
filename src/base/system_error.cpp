/*
 * Takes the generic category's message and lowers its first letter only when a lowercase letter
 * follows it.
 */
#include "base/system_error.h"

#include <system_error>

namespace kelvane {

std::string errnoText(int err) {
  std::string s = std::error_code(err, std::generic_category()).message();
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace kelvane
