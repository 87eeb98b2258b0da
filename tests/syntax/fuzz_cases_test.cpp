// Patches that once crashed or hung the highlighter (kept from fuzzing, bench/fuzz) and a few
// made to stress it: every scanner must highlight them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "syntax/highlight.h"

namespace kelvane::syntax {
namespace {

TEST(FuzzCases, EveryScannerHighlightsThem) {
  const char* root = std::getenv("KELVANE_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  int seen = 0;
  for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(root) /
                                                           "tests/syntax/fuzz_cases")) {
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    for (const char* name : {"x.c", "x.css", "x.go", "x.wev", "x.html", "x.js", "x.json", "x.lua",
                             "x.md", "x.rb", "x.sh", "x.sql", "x.txt"}) {
      std::string html = Diff(name, ss.str());
      EXPECT_TRUE(html.starts_with("<span class=diff>")) << f.path() << " " << name;
      EXPECT_TRUE(html.ends_with("</span>")) << f.path() << " " << name;
    }
    seen++;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace kelvane::syntax
