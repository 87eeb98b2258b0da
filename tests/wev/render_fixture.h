// Parsing and rendering a view given as text, for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "wev/template.h"

namespace kelvane::wev::testing {

inline const char* kPath = "t.wev";

// The parse error's text, or "" when the view parses.
inline std::string parseError(std::string_view src, const Transforms& transforms = {}) {
  auto t = Parse(src, kPath, transforms);
  return t ? std::string() : t.error().message();
}

// The rendering, or "ERROR: <message>" for a parse or render error.
inline std::string render(std::string_view src, const Map& locals = {},
                          const PartialFn* partial = nullptr, const Transforms& transforms = {}) {
  auto t = Parse(src, kPath, transforms);
  if (!t) return "ERROR: " + t.error().message();
  std::string out;
  Context ctx(&locals);
  auto st = t->RenderContextTo(out, ctx, partial);
  if (!st) return "ERROR: " + st.error().message();
  return out;
}

}  // namespace kelvane::wev::testing
