#include "farmer/input_limits.h"

#include <fmt/core.h>

#include "base/unicode.h"

namespace kelvane::farmer {

Status checkChars(std::string_view what, std::string_view text, size_t max) {
  // Counting stops early: a megabyte of title costs no more than max characters' worth.
  if (text.size() <= max || runeCount(text.substr(0, 4 * max + 4)) <= max) return ok();
  return fail(fmt::format("{} is longer than {} characters", what, max));
}

Status checkBody(std::string_view what, std::string_view text) {
  if (text.size() <= kBodyBytes) return ok();
  return fail(
      fmt::format("{} is longer than {} KiB ({} bytes)", what, kBodyBytes >> 10, kBodyBytes));
}

}  // namespace kelvane::farmer
