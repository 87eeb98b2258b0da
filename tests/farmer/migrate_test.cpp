/*
 * Checks the steps of migrating that need no database: reading a version from a file name,
 * building the ordered set, finding what is pending and placing the bookkeeping INSERT in a
 * script. Small literal inputs pin each rule first. The same functions then run over the carried
 * SQL files, which have to keep those rules so that a script and its row commit together. The last
 * tests load the query catalogue from the same embedded files and match names against files in
 * both directions.
 */
#include "farmer/migrate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "farmer/queries.h"

namespace kelvane::farmer {
namespace {

// The accepted form is 14 digits, an underscore, at least one more character and .up.sql. The
// digits are not checked as a date, so fourteen zeros pass.
TEST(MigrationVersionTest, AcceptsOnlyVersionedUpFiles) {
  struct Case {
    std::string name;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"20260726130500_drop_migration_table.up.sql", "20260726130500"},
      {"20260726130500_a.up.sql", "20260726130500"},
      {"00000000000000_x_y.up.sql", "00000000000000"},
      {"2026072613050_drop.up.sql", std::nullopt},   // 13 digits
      {"20260726130500-drop.up.sql", std::nullopt},  // no _ after the digits
      {"20260726130500_.up.sql", std::nullopt},      // no words
      {"20260726130500_drop.down.sql", std::nullopt},
      {"20260726130500_drop.sql", std::nullopt},
      {"2026072613050x_drop.up.sql", std::nullopt},
      {"README.md", std::nullopt},
      {".up.sql", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(migrationVersion(c.name), c.version) << c.name;
  }
}

TEST(MigrationFilesTest, BuildsTheSetSkippingOtherNames) {
  // The later version is listed first, so the set has to do the ordering. The down file has the
  // same version as b but is skipped by name before versions are compared, so it does not count as
  // a shared version.
  auto set = migrationFiles({"20260101000000_b.up.sql", "notes.txt", "20250101000000_a.up.sql",
                             "20260101000000_b.down.sql"});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, (MigrationSet{{"20250101000000", "20250101000000_a.up.sql"},
                                {"20260101000000", "20260101000000_b.up.sql"}}));
}

TEST(MigrationFilesTest, SharedVersionIsAnError) {
  auto set = migrationFiles({"20260101000000_a.up.sql", "20260101000000_b.up.sql"});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            "migrations 20260101000000_a.up.sql and 20260101000000_b.up.sql share version "
            "20260101000000");
}

// The row has to commit or roll back together with the script. Placed after the COMMIT it could be
// lost when the script had succeeded, and the next run would apply the script again.
TEST(InjectBookkeepingTest, PlacesTheStatementInsideTheScriptsTransaction) {
  const std::string stmt = "INSERT INTO schema_migrations (version) VALUES ('20260101000000');";
  struct Case {
    std::string name, script, want;
  };
  // The match is the last line holding just a commit, along with the blank space around it, and
  // everything matched is kept after the inserted statement. Without such a line, trailing
  // newlines are cut down to one and the statement is appended, which is why an empty script gains
  // a leading newline.
  const Case cases[] = {
      {"before the commit line", "BEGIN;\nCREATE TABLE t ();\nCOMMIT;\n",
       "BEGIN;\nCREATE TABLE t ();\n" + stmt + "\nCOMMIT;\n"},
      {"commit then a blank line", "BEGIN;\nSELECT 1;\nCOMMIT;\n\n",
       "BEGIN;\nSELECT 1;\n" + stmt + "\nCOMMIT;\n\n"},
      {"lower case with spaces", "BEGIN;\nSELECT 1;\n  commit ;  \n",
       "BEGIN;\nSELECT 1;\n" + stmt + "\n  commit ;  \n"},
      {"no final newline", "BEGIN;\nSELECT 1;\nCOMMIT;",
       "BEGIN;\nSELECT 1;\n" + stmt + "\nCOMMIT;"},
      {"blank lines above the commit start the match", "BEGIN;\nSELECT 1;\n\n\nCOMMIT;\n",
       "BEGIN;\nSELECT 1;\n" + stmt + "\n\n\nCOMMIT;\n"},
      {"the last of several", "BEGIN;\nSELECT 1;\nCOMMIT;\nBEGIN;\nSELECT 2;\nCOMMIT;\n",
       "BEGIN;\nSELECT 1;\nCOMMIT;\nBEGIN;\nSELECT 2;\n" + stmt + "\nCOMMIT;\n"},
      {"no commit line: appended", "CREATE TABLE t ();\n\n\n",
       "CREATE TABLE t ();\n" + stmt + "\n"},
      {"commit inside a line does not count", "SELECT 1; COMMIT;\n-- COMMIT; later\n",
       "SELECT 1; COMMIT;\n-- COMMIT; later\n" + stmt + "\n"},
      {"empty script", "", "\n" + stmt + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(injectBookkeeping(c.script, "20260101000000"), c.want) << c.name;
  }
}

TEST(PendingVersionsTest, UnappliedInOrderIgnoringAppliedWithoutFile) {
  // The values are placeholders, since just the keys are compared. With February applied, January
  // and March are both pending: there is no high-water mark, so an older migration that arrives
  // late still runs.
  MigrationSet set{{"20250101000000", "a"}, {"20250301000000", "c"}, {"20250201000000", "b"}};
  EXPECT_EQ(pendingVersions(set, {"20250201000000", "20240101000000"}),
            (std::vector<std::string>{"20250101000000", "20250301000000"}));
  EXPECT_TRUE(pendingVersions(set, {"20250101000000", "20250201000000", "20250301000000"}).empty());
}

// Runs MigrationDir over a real directory, where the other tests use lists of names or the
// embedded files.
class MigrationDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-migrations-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(MigrationDirTest, LoadsFromADirectoryOnDisk) {
  write("20250101000000_first.up.sql", "BEGIN;\nSELECT 1;\nCOMMIT;\n");
  write("20250101000000_first.down.sql", "");
  write("README", "");
  // The name would pass as a migration, so the entry has to be left out for being a directory.
  std::filesystem::create_directory(dir_ / "20250201000000_dir.up.sql");
  MigrationDir dir(dir_);
  auto set = loadMigrations(dir);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, (MigrationSet{{"20250101000000", "20250101000000_first.up.sql"}}));
  auto text = dir.read("20250101000000_first.up.sql");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "BEGIN;\nSELECT 1;\nCOMMIT;\n");
}

TEST_F(MigrationDirTest, MissingDirectoryIsAReadError) {
  MigrationDir dir(dir_ / "nope");
  auto set = loadMigrations(dir);
  ASSERT_FALSE(set);
  // What follows the path is the system's own wording, so the test stops at the colon.
  EXPECT_TRUE(set.error().message().starts_with("read " + (dir_ / "nope").string() + ": "))
      << set.error().message();
}

TEST(CarriedMigrationsTest, EveryOneATransactionWithItsCommitLine) {
  auto set = loadMigrations(MigrationDir(sqlFiles()));
  ASSERT_TRUE(set) << set.error().message();
  // A new migration changes the count and the last version below. The first version stays as long
  // as no older file is added.
  EXPECT_EQ(set->size(), 41u);
  EXPECT_EQ(set->begin()->first, "20260726130500");
  EXPECT_EQ(set->rbegin()->first, "20261218113700");
  for (const auto& [version, name] : *set) {
    auto text = MigrationDir(sqlFiles()).read(name);
    ASSERT_TRUE(text) << name;
    // The script opens its own transaction, and the bookkeeping row lands inside it.
    EXPECT_TRUE(text->starts_with("BEGIN;\n") || text->find("\nBEGIN;\n") != std::string::npos)
        << name;
    std::string injected = injectBookkeeping(*text, version);
    // This is stricter than injectBookkeeping needs: the COMMIT has to be the very last line, so
    // no statement can follow it and run outside the transaction.
    EXPECT_TRUE(injected.ends_with(bookkeepingStatement(version) + "\nCOMMIT;\n")) << name;
  }
}

TEST(CarriedSchemaTest, HasNoTransactionOfItsOwn) {
  // db init appends the bookkeeping rows and runs it all as one implicit transaction.
  auto schema = sqlFiles().read("schema.sql");
  ASSERT_TRUE(schema);
  // A COMMIT inside the schema would end the transaction early and leave tables behind if a later
  // statement failed. PL/pgSQL bodies do not trip this check, as they open with BEGIN without a
  // semicolon.
  EXPECT_EQ(injectBookkeeping(*schema, "1").find("BEGIN;"), std::string::npos);
  // The statement landing at the very end shows that the schema has no COMMIT line to be placed
  // before. The version "1" is arbitrary.
  EXPECT_TRUE(injectBookkeeping(*schema, "1").ends_with(bookkeepingStatement("1") + "\n"));
}

TEST(QueryCatalogTest, EveryNameHasAFileAndEveryFileAName) {
  auto catalog = QueryCatalog::load(sqlFiles());
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(catalog->size(), queryNames().size());
  auto files = sqlFiles().list("queries");
  ASSERT_TRUE(files);
  // As a set, a name listed twice would count once. Each file being listed and the two sizes being
  // equal then makes the match one to one.
  std::set<std::string> names(queryNames().begin(), queryNames().end());
  for (const auto& f : *files) {
    ASSERT_TRUE(f.name.ends_with(".sql")) << f.name;
    // Cutting four characters removes ".sql", which the assertion above has made certain is there.
    EXPECT_TRUE(names.contains(f.name.substr(0, f.name.size() - 4))) << f.name << " is not listed";
  }
  EXPECT_EQ(files->size(), names.size());
  ASSERT_NE(catalog->find("finalize_job"), nullptr);
  EXPECT_NE(catalog->find("finalize_job")->find("DELETE FROM job"), std::string::npos);
  EXPECT_EQ(catalog->find("no_such_query"), nullptr);
}

TEST(QueryCatalogTest, MissingFileStopsLoadingNamingIt) {
  // One query is present, so loading gets past it and must stop at the first name without a file.
  // The name expected below therefore depends on the order in which load goes through the names.
  static const EmbeddedFile files[] = {{"queries/increment_change_seq.sql", "SELECT 1"}};
  EmbedFS fs(files);
  auto catalog = QueryCatalog::load(fs);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message(),
            "query insert_change: open queries/insert_change.sql: file does not exist");
}

TEST(QueryCatalogTest, ProcessCatalogServesByName) {
  EXPECT_EQ(sql("fetch_boxes"), *QueryCatalog::load(sqlFiles())->find("fetch_boxes"));
  // An unknown name ends the process with status 1 and does not return an error, so the call has
  // to run in the child process that EXPECT_EXIT starts.
  EXPECT_EXIT(sql("no_such_query"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace kelvane::farmer
