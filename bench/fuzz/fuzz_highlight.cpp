// Any patch must highlight without crashing or hanging. FUZZ_FILENAME chooses the scanner by
// the file name it names (one run per scanner).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "syntax/highlight.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string name = [] {
    const char* n = std::getenv("FUZZ_FILENAME");
    return std::string(n ? n : "x.go");
  }();
  std::string_view patch(reinterpret_cast<const char*>(data), size);
  std::string html = kelvane::syntax::Diff(name, patch);
  if (html.size() < 24) __builtin_trap();  // the outer span is always there
  return 0;
}
