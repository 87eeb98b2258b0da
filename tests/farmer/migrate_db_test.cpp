// db init and db migrate against a real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "schema_fixture.h"

namespace kelvane::farmer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every object of the public schema, one line each; column order within a table is left out,
// since a migrated table has its added columns at the end.
constexpr std::string_view kCatalogue = R"(
SELECT 'column ' || table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable
       || ' ' || coalesce(column_default, '-')
FROM information_schema.columns WHERE table_schema = 'public'
UNION ALL SELECT 'constraint ' || conrelid::regclass || ' ' || conname || ' '
       || pg_get_constraintdef(oid)
FROM pg_constraint WHERE connamespace = 'public'::regnamespace
UNION ALL SELECT 'index ' || indexname || ' ' || indexdef FROM pg_indexes
WHERE schemaname = 'public'
UNION ALL SELECT 'view ' || viewname || ' ' || definition FROM pg_views
WHERE schemaname = 'public'
UNION ALL SELECT 'function ' || proname || ' ' || prosrc FROM pg_proc
WHERE pronamespace = 'public'::regnamespace
UNION ALL SELECT 'trigger ' || pg_get_triggerdef(oid) FROM pg_trigger WHERE NOT tgisinternal
UNION ALL SELECT 'sequence ' || sequencename || ' ' || data_type FROM pg_sequences
WHERE schemaname = 'public'
ORDER BY 1)";

// Gives each test a database of its own and an empty scratch directory, so tests can leave tables
// and script files behind without seeing each other's.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::testing::TestDb::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kelvane-migrate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Recursive, because migrateBefore puts subdirectories in here.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A failed query is recorded as a non-fatal failure together with its SQL and gives no rows.
  // ASSERT macros cannot be used here, since they return void from the enclosing function.
  db::Rows must(std::string_view sql, const db::Params& params = {}) {
    auto r = db_->pool().query(ctx_, sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : db::Rows();
  }
  // The argument is wrapped as a subquery, so it has to be one complete SELECT without a closing
  // semicolon. A failed query gives -1, which cannot be mistaken for a real count.
  int64_t count(std::string_view sql) {
    db::Rows r = must(fmt::format("SELECT count(*) FROM ({}) q", sql));
    return r.empty() ? -1 : r[0].int64(0);
  }
  // Reads the recorded versions sorted by version, which says nothing about the order they were
  // applied in. What a single run applied is migrate's own return value.
  std::vector<std::string> applied() {
    std::vector<std::string> out;
    for (const auto& r : must("SELECT version FROM schema_migrations ORDER BY version")) {
      out.push_back(r.text(0));
    }
    return out;
  }
  // The stream is a temporary, so the file is flushed and closed before the next statement can run
  // migrate on it. Writing an existing name replaces it, which the resume test uses to repair a
  // script.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  // Runs migrate, giving what it logged too.
  Result<std::vector<std::string>> migrateLogged(const MigrationDir& dir, std::string* log) {
    ::testing::internal::CaptureStdout();
    // No return may come between the two capture calls: GoogleTest allows one stdout capture at a
    // time, and one left open would break the next test that captures.
    auto r = migrate(ctx_, db_->url(), dir);
    *log = ::testing::internal::GetCapturedStdout();
    return r;
  }

  Context ctx_ = Context::background();
  std::unique_ptr<db::testing::TestDb> db_;
  std::filesystem::path dir_;
};

TEST_F(MigrateTest, InitMarksEveryMigrationAndLeavesNothingPending) {
  ::testing::internal::CaptureStdout();
  auto r = dbInit(ctx_, db_->url(), sqlFiles());
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().message();
  // The log line, the table and the carried set must agree on 41. Adding a migration changes this
  // number here, in the legacy test and in migrate_test.cpp.
  EXPECT_THAT(log, HasSubstr("outcome=initialized migrations_marked=41"));
  EXPECT_EQ(applied().size(), 41u);
  EXPECT_EQ(applied().front(), "20260726130500");

  // Running migrate over the same carried files shows that init recorded the versions in the form
  // migrate looks for: nothing is left to apply, and that is a success with an empty list, not an
  // error.
  auto m = migrateLogged(MigrationDir(sqlFiles()), &log);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_THAT(*m, IsEmpty());
  EXPECT_THAT(log, HasSubstr("at=migrate outcome=nothing_pending"));
}

// Two tables are made so that the count in the message is checked as well. Finding the same two
// afterwards shows that schema.sql created nothing before the refusal.
TEST_F(MigrateTest, InitRefusesADatabaseWithTablesAndWritesNothing) {
  must("CREATE TABLE mine (id int)");
  must("CREATE TABLE theirs (id int)");
  auto r = dbInit(ctx_, db_->url(), sqlFiles());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database already holds 2 tables; db init is for a fresh one");
  EXPECT_EQ(count("SELECT 1 FROM pg_tables WHERE schemaname = 'public'"), 2);
}

// Creating b fails on a reference to a table that does not exist, after schema_migrations and a
// have been created. Finding no tables afterwards shows that those two were rolled back with it.
TEST_F(MigrateTest, InitIsAllOrNothing) {
  static const EmbeddedFile files[] = {
      {"schema.sql",
       "CREATE TABLE schema_migrations (version text PRIMARY KEY);\n"
       "CREATE TABLE a (id int);\n"
       "CREATE TABLE b (id int REFERENCES missing (id));\n"},
      {"migrate/20250101000000_a.up.sql", "BEGIN;\nCOMMIT;\n"},
  };
  auto r = dbInit(ctx_, db_->url(), EmbedFS(files));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("db init: "));
  EXPECT_EQ(count("SELECT 1 FROM pg_tables WHERE schemaname = 'public'"), 0);
}

TEST_F(MigrateTest, SharedVersionFailsBeforeConnecting) {
  write("20250101000000_a.up.sql", "BEGIN;\nCOMMIT;\n");
  write("20250101000000_b.up.sql", "BEGIN;\nCOMMIT;\n");
  // Nothing is expected to listen on port 1. If either command connected before checking the
  // names, its error would be about the connection and not about the shared version.
  const std::string nowhere = "postgres://postgres@127.0.0.1:1/none?connect_timeout=1";
  const std::string want =
      "migrations 20250101000000_a.up.sql and 20250101000000_b.up.sql share version "
      "20250101000000";
  auto m = migrate(ctx_, nowhere, MigrationDir(dir_));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), want);

  // The contents can stay empty because the names alone decide the outcome. The embedded set must
  // give the same message as the directory on disk, without the migrate/ prefix.
  static const EmbeddedFile files[] = {
      {"schema.sql", ""},
      {"migrate/20250101000000_a.up.sql", ""},
      {"migrate/20250101000000_b.up.sql", ""},
  };
  auto i = dbInit(ctx_, nowhere, EmbedFS(files));
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().message(), want);
}

// Each command puts its own prefix, "migrate connect: " or "init connect: ", before the driver's
// text, so a reader of the error can tell which one failed.
TEST_F(MigrateTest, ConnectFailureIsAnError) {
  auto m =
      migrate(ctx_, "postgres://postgres@127.0.0.1:1/none?connect_timeout=1", MigrationDir(dir_));
  ASSERT_FALSE(m);
  // The driver's words follow the step's directly.
  EXPECT_THAT(m.error().message(), ::testing::StartsWith("migrate connect: connection to server"));
  auto i = dbInit(ctx_, "postgres://postgres@127.0.0.1:1/none?connect_timeout=1", sqlFiles());
  ASSERT_FALSE(i);
  EXPECT_THAT(i.error().message(), ::testing::StartsWith("init connect: connection to server"));
}

TEST_F(MigrateTest, FailingMigrationStopsTheRunAndTheNextRunResumesAtIt) {
  write("20250101000000_a.up.sql", "BEGIN;\nCREATE TABLE a (id int);\nCOMMIT;\n");
  // The table is created before the division fails, so its absence afterwards proves a rollback
  // and not merely a statement that was never reached.
  write("20250102000000_b.up.sql", "BEGIN;\nCREATE TABLE b (id int);\nSELECT 1/0;\nCOMMIT;\n");
  write("20250103000000_c.up.sql", "BEGIN;\nCREATE TABLE c (id int);\nCOMMIT;\n");

  std::string log;
  auto first = migrateLogged(MigrationDir(dir_), &log);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "migrate 20250102000000: division by zero");
  // A failed run returns just the error, so the log is where the first migration's success can be
  // seen. It stays applied: each script commits on its own.
  EXPECT_THAT(log, HasSubstr("at=migrate outcome=applied version=20250101000000"));
  EXPECT_THAT(applied(), ElementsAre("20250101000000"));
  // b is missing because its script rolled back, c because the run stopped before it. Going on
  // past a failure would apply later scripts to a schema they do not expect.
  EXPECT_EQ(count("SELECT 1 FROM pg_tables WHERE tablename IN ('b', 'c')"), 0)
      << "the failing migration leaves no trace";

  // The version is unchanged. As the failed attempt recorded no row, the repaired script is still
  // pending under it.
  write("20250102000000_b.up.sql", "BEGIN;\nCREATE TABLE b (id int);\nCOMMIT;\n");
  auto second = migrateLogged(MigrationDir(dir_), &log);
  ASSERT_TRUE(second) << second.error().message();
  // The first version is absent from the result because it was not run again; a second CREATE
  // TABLE a would have failed the run.
  EXPECT_THAT(*second, ElementsAre("20250102000000", "20250103000000"));
  EXPECT_THAT(applied(), ElementsAre("20250101000000", "20250102000000", "20250103000000"));
  EXPECT_EQ(count("SELECT 1 FROM pg_tables WHERE tablename IN ('a', 'b', 'c')"), 3);
}

TEST_F(MigrateTest, MigrationsRunUnderTheSessionBounds) {
  // The timeouts belong to the session that migrate opens, so the script itself has to save them
  // in a table for the test's own connection to read.
  write("20250101000000_settings.up.sql",
        "BEGIN;\nCREATE TABLE settings AS SELECT current_setting('lock_timeout') AS lock,\n"
        "  current_setting('statement_timeout') AS statement;\nCOMMIT;\n");
  auto m = migrate(ctx_, db_->url(), MigrationDir(dir_));
  ASSERT_TRUE(m) << m.error().message();
  db::Rows r = must("SELECT lock, statement FROM settings");
  // PostgreSQL prints a timeout in the largest unit that divides it evenly, so ten minutes reads
  // back as 10min even if it was set in milliseconds.
  EXPECT_EQ(r[0].text(0), "10s");
  EXPECT_EQ(r[0].text(1), "10min");
}

TEST_F(MigrateTest, AppliedVersionWithoutAFileIsIgnored) {
  must(
      "CREATE TABLE schema_migrations (version text PRIMARY KEY, applied_at timestamptz NOT NULL "
      "DEFAULT now())");
  // The first version has no file and must be passed over. The second has one, which must not run
  // again.
  must("INSERT INTO schema_migrations (version) VALUES ('19990101000000'), ('20250101000000')");
  write("20250101000000_a.up.sql", "BEGIN;\nCREATE TABLE a (id int);\nCOMMIT;\n");
  // With no COMMIT line to go before, the bookkeeping statement is appended at the end of the
  // script, and the version must still be recorded.
  write("20250102000000_b.up.sql", "CREATE TABLE b (id int);\n");  // no transaction of its own
  auto m = migrate(ctx_, db_->url(), MigrationDir(dir_));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_THAT(*m, ElementsAre("20250102000000"));
  EXPECT_THAT(applied(), ElementsAre("19990101000000", "20250101000000", "20250102000000"));
}

// The oldest schema, migrated with the carried files (pausing on the way to add rows the data
// fix-ups act on), must end up exactly where db init puts a fresh database.
class LegacyMigrationTest : public MigrateTest {
 protected:
  // Copies the carried migrations older than version into a directory and applies them.
  void migrateBefore(std::string_view version) {
    // A directory per stop keeps the stops apart. Each holds the earlier files again as well,
    // which is harmless because migrate skips versions already recorded.
    std::filesystem::path dir = dir_ / std::string(version);
    std::filesystem::create_directory(dir);
    auto set = loadMigrations(MigrationDir(sqlFiles()));
    ASSERT_TRUE(set);
    for (const auto& [v, name] : *set) {
      // The set is ordered by version, and versions are 14 digits wide, so string order is time
      // order and the first one not older ends the copy. The named version itself stays pending
      // until a later stop.
      if (v >= version) break;
      std::ofstream(dir / name) << *MigrationDir(sqlFiles()).read(name);
    }
    auto m = migrate(ctx_, db_->url(), MigrationDir(dir));
    ASSERT_TRUE(m) << m.error().message();
  }
  // Takes the pool as an argument so that the migrated and the fresh database are read with the
  // same query.
  std::vector<std::string> catalogue(db::Pool& pool) {
    std::vector<std::string> out;
    auto rows = pool.query(ctx_, kCatalogue);
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.text(0));
    }
    return out;
  }
};

// Rows go in at three stops, each time in the shape the tables have at that point, and the
// remaining migrations then have to carry them over. The schema is compared first, then the rows
// are checked one fix-up at a time.
TEST_F(LegacyMigrationTest, ReachesTheSchemaOfAFreshDatabase) {
  const char* src = std::getenv("KELVANE_SOURCE_DIR");
  // The legacy schema is read from the source tree, so the environment has to name it for this
  // test to run.
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::filesystem::path(src) / "tests/farmer/testdata/legacy_schema.sql");
  std::stringstream legacy;
  legacy << in.rdbuf();
  ASSERT_TRUE(db_->pool().execScript(ctx_, legacy.str()));

  // At this stop a change still names its author as text; later the author is an account id. One
  // author is written as a name with an address and the other as a bare address, and both must end
  // up linked to the right account.
  migrateBefore("20260727190000");
  must(
      "INSERT INTO change (repo, num, title, branch, head, status, author) VALUES "
      "('web', 1, 'Untitled', 'fix', 'c0ffee', 'review', 'Ada <ada@example.com>'), "
      "('web', 2, 'Docs', 'docs', 'd0d0', 'merged', 'grace@example.com')");
  must(
      "INSERT INTO comment (repo, num, author, body, approved) "
      "VALUES ('web', 1, 'ada@example.com', 'ok', true)");
  migrateBefore("20260729000000");
  // No account exists for this subject yet. That is what makes a later migration create one for
  // the token, which is then merged with the account she signs in to.
  must("INSERT INTO token (subject, token_hash) VALUES ('grace@example.com', 'hash-grace')");
  must("INSERT INTO account (profile_id, email, name) VALUES ('p_ada', 'ada@example.com', 'Ada')");
  migrateBefore("20260730020000");
  // Grace signs in after her token had been given an account of its own.
  must(
      "INSERT INTO account (profile_id, email, name, active) "
      "VALUES ('p_grace', 'grace@example.com', 'Grace', true)");
  // One name in two environments is allowed here. Later the name alone has to tell them apart, so
  // the rows become api-prod and api-staging.
  must(
      "INSERT INTO service (repo, name, environment) "
      "VALUES ('web', 'api', 'production'), ('web', 'api', 'staging')");
  must(
      "INSERT INTO deploy (repo, service, environment, sha, status) "
      "VALUES ('web', 'api', 'production', 's1', 'live'), "
      "('web', 'api', 'staging', 's2', 'requested')");
  // This runs over the full carried set, but the recorded versions are skipped, so just the tail
  // that the stops left pending is applied.
  auto rest = migrate(ctx_, db_->url(), MigrationDir(sqlFiles()));
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(applied().size(), 41u);

  auto fresh = db::testing::TestDb::create();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(dbInit(ctx_, (*fresh)->url(), sqlFiles()));
  std::vector<std::string> want = catalogue((*fresh)->pool()), got = catalogue(db_->pool());
  std::vector<std::string> missing, extra;
  // Taking the difference both ways makes a failure print the exact catalogue lines and say which
  // of the two schemas they came from.
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  EXPECT_THAT(missing, IsEmpty()) << "in the fresh schema only";
  EXPECT_THAT(extra, IsEmpty()) << "in the migrated schema only";
  // Two empty catalogues would also compare equal; this floor keeps the comparison from passing
  // without having read anything.
  EXPECT_GT(want.size(), 200u);

  // The data fix-ups.
  db::Rows accounts = must("SELECT external_id, name, active, service FROM account ORDER BY id");
  // Three rows and not four: the account made for the token is gone after the merge, leaving the
  // two people and the runner service account.
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].text(0), "workos:p_ada");
  EXPECT_TRUE(accounts[0].boolean(2));
  EXPECT_TRUE(accounts[1].isNull(0));
  EXPECT_EQ(accounts[1].text(1), "runner");
  EXPECT_TRUE(accounts[1].boolean(3));
  EXPECT_EQ(accounts[2].text(0), "workos:p_grace");
  // The inner join drops a change whose author_id matches no account, so the row count below also
  // checks that both authors were linked.
  db::Rows changes = must(
      "SELECT c.title, c.status, a.name FROM change c JOIN account a ON a.id = c.author_id "
      "ORDER BY num");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].text(0), "");
  EXPECT_EQ(changes[0].text(1), "in progress");
  EXPECT_EQ(changes[0].text(2), "Ada");
  EXPECT_EQ(changes[1].text(2), "Grace") << "the legacy account was merged";
  EXPECT_EQ(must("SELECT a.name FROM comment JOIN account a ON a.id = author_id")[0].text(0),
            "Ada");
  EXPECT_EQ(count("SELECT 1 FROM token"), 2) << "the merged account's token is gone";
  EXPECT_EQ(count("SELECT 1 FROM token WHERE scope = 'all'"), 2)
      << "tokens issued before scopes keep everything they could do";
  db::Rows services = must("SELECT name FROM service ORDER BY name");
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].text(0), "api-prod");
  EXPECT_EQ(services[1].text(0), "api-staging");
  // The live deploy survives under its service's new name; the staging one was merely requested
  // and has no row.
  db::Rows deploys = must("SELECT service, sha FROM deploy_live");
  ASSERT_EQ(deploys.size(), 1u) << "requested deploys are dropped";
  EXPECT_EQ(deploys[0].text(0), "api-prod");
  db::Rows expect = must("SELECT sha, count FROM check_expectation");
  // Of the two heads, c0ffee belongs to the open change and gets an expectation, while d0d0
  // belongs to the merged one and gets none.
  ASSERT_EQ(expect.size(), 1u);
  EXPECT_EQ(expect[0].text(0), "c0ffee");
  EXPECT_EQ(expect[0].int64(1), 2);
  EXPECT_EQ(count("SELECT 1 FROM job WHERE sha = 'c0ffee'"), 1) << "its change is still open";
}

}  // namespace
}  // namespace kelvane::farmer
