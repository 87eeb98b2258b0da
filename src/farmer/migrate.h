// Bringing a PostgreSQL database to the current schema: `kelvane db init` builds a fresh one
// from schema.sql, `kelvane db migrate` applies the migration files it has not yet recorded.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/embed.h"
#include "base/error.h"
#include "db/pool.h"

namespace kelvane::farmer {

// The files of src/farmer/sql (schema.sql, migrate/, queries/), carried in the executable.
const EmbedFS& sqlFiles();

// Version (14 digits) to file name.
using MigrationSet = std::map<std::string, std::string>;

// A directory of migration files: migrate/ of the carried files, or a directory on disk (so
// tests can bring their own set).
class MigrationDir {
 public:
  explicit MigrationDir(const EmbedFS& fs, std::string dir = "migrate")
      : fs_(&fs), name_(std::move(dir)) {}
  explicit MigrationDir(const std::filesystem::path& dir) : name_(dir.string()) {}

  // As errors name it.
  const std::string& name() const { return name_; }
  // The names of the files in it, sorted.
  Result<std::vector<std::string>> list() const;
  Result<std::string> read(std::string_view file) const;

 private:
  const EmbedFS* fs_ = nullptr;  // null: name_ is a path on disk
  std::string name_;
};

// The version of a migration file name ("<14 digits>_<words>.up.sql"), or none.
std::optional<std::string> migrationVersion(std::string_view name);

// The migration set of a directory listing; other names are skipped. Two names with one
// version are an error.
Result<MigrationSet> migrationFiles(const std::vector<std::string>& names);

// Lists dir and builds its migration set.
Result<MigrationSet> loadMigrations(const MigrationDir& dir);

// The statement that records version as applied.
std::string bookkeepingStatement(std::string_view version);

// script with the bookkeeping statement for version placed before its last COMMIT; line, so
// the version is recorded in the script's own transaction; appended when there is none.
std::string injectBookkeeping(std::string_view script, std::string_view version);

// The versions recorded in schema_migrations; none when the table does not exist.
Result<std::set<std::string>> appliedVersions(const Context& ctx, db::Querier& db);

// The versions of set that are not applied, ascending.
std::vector<std::string> pendingVersions(const MigrationSet& set,
                                         const std::set<std::string>& applied);

// Builds the schema from files' schema.sql on the empty database at url and records every
// migration of files' migrate/ as applied, all in one transaction. Refuses a database that
// holds any table.
Status dbInit(const Context& ctx, const std::string& url, const EmbedFS& files);

// Applies the pending migrations of dir to the database at url in version order, each in its
// own transaction with its bookkeeping row; stops at the first failure. Returns the versions
// applied.
Result<std::vector<std::string>> migrate(const Context& ctx, const std::string& url,
                                         const MigrationDir& dir);

// The commands: the carried files against $DATABASE_URL.
Status dbInit();
Status migrate();

}  // namespace kelvane::farmer
