/*
 * Reads and lists a table of embedded files keyed by full path, in which directories exist only as
 * path prefixes. Listing derives the immediate children from those prefixes, merges files below
 * the same subdirectory into one entry flagged true, and orders entries by name, not by table
 * position.
 */
#include "base/embed.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(EmbedFS, ReadAndList) {
  static const EmbeddedFile files[] = {
      {"sql/schema.sql", "create"},
      {"sql/migrate/2_b.up.sql", "b"},
      {"sql/migrate/1_a.up.sql", "a"},
      {"hooks/pre-receive", "#!/bin/sh"},
  };
  EmbedFS fs(files);
  EXPECT_EQ(*fs.read("sql/schema.sql"), "create");
  EXPECT_EQ(fs.read("sql/none.sql").error().message(), "open sql/none.sql: file does not exist");
  // A directory is not a file, so its bare name finds nothing.
  EXPECT_FALSE(fs.find("sql"));

  auto root = fs.list("");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, (std::vector<EmbeddedEntry>{{"hooks", true}, {"sql", true}}));
  auto mig = fs.list("sql/migrate/");
  ASSERT_TRUE(mig);
  EXPECT_EQ(*mig, (std::vector<EmbeddedEntry>{{"1_a.up.sql", false}, {"2_b.up.sql", false}}));
  EXPECT_EQ(*fs.list("sql"),
            (std::vector<EmbeddedEntry>{{"migrate", true}, {"schema.sql", false}}));
  EXPECT_FALSE(fs.list("nothing"));
}

}  // namespace
}  // namespace kelvane
