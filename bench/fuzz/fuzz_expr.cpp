// Any expression, interpolated text or attribute map must compile or fail with an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wev/expr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  (void)kelvane::wev::compileExpr(src);
  (void)kelvane::wev::compileInterp(src);
  (void)kelvane::wev::compileAttrs(src);
  return 0;
}
