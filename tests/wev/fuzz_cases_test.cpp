// Inputs that once crashed or hung the parser (kept from fuzzing, bench/fuzz) and a few made
// to stress it: each must parse and render or fail with an error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "wev/expr.h"
#include "wev/template.h"

namespace kelvane::wev {
namespace {

TEST(FuzzCases, ParseAndRenderEndWithoutCrashing) {
  const char* root = std::getenv("KELVANE_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  int seen = 0;
  for (const auto& f :
       std::filesystem::directory_iterator(std::filesystem::path(root) / "tests/wev/fuzz_cases")) {
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string src = ss.str();
    (void)compileExpr(src);
    (void)compileInterp(src);
    (void)compileAttrs(src);
    auto t = Parse(src, "fuzz.wev");
    seen++;
    if (!t) continue;
    int budget = 64;
    PartialFn partial = [&](std::string_view, const Context& ctx, std::string& out) -> Status {
      if (--budget < 0) return fail("partial budget spent");
      return t->RenderContextTo(out, ctx, &partial);
    };
    Map m;
    m.set("s", "x");
    std::string out;
    Context ctx(&m);
    (void)t->RenderContextTo(out, ctx, &partial);
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace kelvane::wev
