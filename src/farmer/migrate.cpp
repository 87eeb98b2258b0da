/*
 * Creates the farmer's database schema and brings it up to date. dbInit loads the whole schema
 * into an empty database and marks every migration it was given as applied, while migrate runs the
 * pending ones in version order. Both check the set of files before they connect, and both record
 * versions in schema_migrations, which decides what is still to run. The forms without arguments
 * use DATABASE_URL and the embedded files.
 */
#include "farmer/migrate.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "db/errors.h"
#include "log/log.h"

namespace kelvane::farmer {

namespace {

constexpr std::string_view kSuffix = ".up.sql";
// With a fixed width, versions sort the same as text and as numbers, which the order of the map
// relies on.
constexpr size_t kVersionLength = 14;

// One connection is enough, and it keeps the session settings for every statement. A
// migration may run for its session's ten minutes; our own limit lets the server's come first.
Result<std::unique_ptr<db::Pool>> connect(const Context& ctx, const std::string& url) {
  db::Limits limits;
  limits.statement = std::chrono::minutes(11);
  return db::Pool::open(ctx, url, 1, limits);
}

}  // namespace

Result<std::vector<std::string>> MigrationDir::list() const {
  std::vector<std::string> names;
  if (fs_ != nullptr) {
    auto entries = fs_->list(name_);
    if (!entries) return fail(fmt::format("read {}", name_), entries.error());
    for (const auto& e : *entries) {
      if (!e.isDir) names.push_back(e.name);
    }
    return names;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(name_, ec);
  if (ec) return fail(fmt::format("read {}", name_), Error(ec.message()));
  for (const auto& entry : it) {
    if (!entry.is_directory(ec)) names.push_back(entry.path().filename().string());
  }
  // A directory is read in no particular order; sorting makes the result, and the pair of files
  // named in a duplicate error, the same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> MigrationDir::read(std::string_view file) const {
  if (fs_ != nullptr) {
    auto data = fs_->read(name_ + "/" + std::string(file));
    if (!data) return fail(data.error());
    return std::string(*data);
  }
  std::filesystem::path path = std::filesystem::path(name_) / file;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  // Tests in and not out: copying an empty file sets the fail bit on out although nothing went
  // wrong.
  if (in.bad()) return fail(fmt::format("read {}: read error", path.string()));
  return out.str();
}

std::optional<std::string> migrationVersion(std::string_view name) {
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  // The 2 stands for the underscore and at least one character of name.
  // "00000000000007_add.up.sql" gives "00000000000007", while "00000000000007_.up.sql" has a stem
  // of 15, under the 16 needed, and is no migration.
  if (stem.size() < kVersionLength + 2 || stem[kVersionLength] != '_') return std::nullopt;
  std::string_view version = stem.substr(0, kVersionLength);
  if (!std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(version);
}

Result<MigrationSet> migrationFiles(const std::vector<std::string>& names) {
  MigrationSet set;
  for (const auto& name : names) {
    auto version = migrationVersion(name);
    // Other files in the directory are passed over without an error, so a misnamed migration is
    // never run or reported.
    if (!version) continue;
    // emplace leaves an existing entry alone, so on a clash the iterator still holds the first
    // file and the error can name both. Two files may not share a version, because one row in
    // schema_migrations would stand for both.
    auto [it, inserted] = set.emplace(*version, name);
    if (!inserted) {
      return fail(fmt::format("migrations {} and {} share version {}", it->second, name, *version));
    }
  }
  return set;
}

Result<MigrationSet> loadMigrations(const MigrationDir& dir) {
  auto names = dir.list();
  if (!names) return fail(names.error());
  return migrationFiles(*names);
}

// The version goes in unescaped, so it must come from migrationVersion, which lets only digits
// through. In the table migrate creates it is the primary key, so marking a version twice is an
// error.
std::string bookkeepingStatement(std::string_view version) {
  return fmt::format("INSERT INTO schema_migrations (version) VALUES ('{}');", version);
}

// Puts the bookkeeping insert inside the script's own transaction, just before its COMMIT, so that
// the migration and its record land together or not at all. "BEGIN;\nALTER ...;\nCOMMIT;\n" gets
// the INSERT on a line of its own between the ALTER and the COMMIT.
std::string injectBookkeeping(std::string_view script, std::string_view version) {
  // A line holding only COMMIT; (\s also spans line ends, so a match may start at blank lines
  // just above it).
  static const RE2 commitLine("(?im)^\\s*COMMIT\\s*;\\s*$");
  std::string statement = bookkeepingStatement(version);
  // Of several COMMIT lines the last one counts: recording the version at an earlier one would
  // mark the migration applied even if a later part failed.
  std::optional<size_t> last;
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= script.size() &&
         commitLine.Match(script, pos, script.size(), RE2::UNANCHORED, &match, 1)) {
    // match points into script, so the difference is an offset from the script's start, wherever
    // this search began.
    size_t start = static_cast<size_t>(match.data() - script.data());
    last = start;
    pos = start + std::max<size_t>(match.size(), 1);
  }
  if (last) {
    std::string out;
    out.reserve(script.size() + statement.size() + 1);
    out.append(script.substr(0, *last));
    out.append(statement);
    out.push_back('\n');
    out.append(script.substr(*last));
    return out;
  }
  std::string_view body = script;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  // A script without a COMMIT line gets the insert at its end and relies on being sent as one
  // query, whose implicit transaction covers both.
  return fmt::format("{}\n{}\n", body, statement);
}

Result<std::set<std::string>> appliedVersions(const Context& ctx, db::Querier& db) {
  auto rows = db.query(ctx, "SELECT version FROM schema_migrations ORDER BY version");
  if (!rows) {
    // No table means that nothing was ever applied, which is an answer; any other failure must not
    // look like one, or every migration would run again.
    if (db::isUndefinedTable(rows.error())) return std::set<std::string>{};
    return fail("query schema_migrations", rows.error());
  }
  std::set<std::string> applied;
  for (const auto& row : *rows) {
    std::string version;
    if (auto st = row.scan(version); !st) return fail("reading schema_migrations", st.error());
    applied.insert(std::move(version));
  }
  return applied;
}

std::vector<std::string> pendingVersions(const MigrationSet& set,
                                         const std::set<std::string>& applied) {
  std::vector<std::string> pending;
  for (const auto& [version, name] : set) {
    // Goes by absence and not by the highest version applied: with 1 and 3 applied, a file 2 added
    // later is still pending. Applied versions that have no file are ignored.
    if (!applied.contains(version)) pending.push_back(version);
  }
  return pending;  // the map keeps versions ascending
}

Status dbInit(const Context& ctx, const std::string& url, const EmbedFS& files) {
  // A broken migration set is found before anything touches the database.
  auto set = loadMigrations(MigrationDir(files));
  if (!set) return fail(set.error());
  auto pool = connect(ctx, url);
  if (!pool) return fail("init connect", pool.error());
  auto tables = (*pool)->query(ctx, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
  if (!tables) return fail("checking for existing tables", tables.error());
  int64_t count = 0;
  if (auto st = tables->scanFirst(count); !st) {
    return fail("checking for existing tables", st.error());
  }
  // Only tables in the public schema count. One is enough to refuse, since the script is meant to
  // build everything from nothing.
  if (count > 0) {
    return fail(fmt::format("database already holds {} tables; db init is for a fresh one", count));
  }
  auto schema = files.read("schema.sql");
  if (!schema) return fail("db init", schema.error());

  // One simple-protocol query runs as one implicit transaction: all of it lands, or nothing.
  std::string script(*schema);
  // Marks the migrations without running them, so schema.sql must already contain what each of
  // them does, and must create schema_migrations itself, as nothing else here does. The newline
  // keeps the first insert off an unfinished last line of the schema.
  for (const auto& [version, name] : *set) {
    script += '\n';
    script += bookkeepingStatement(version);
  }
  if (auto st = (*pool)->execScript(ctx, script); !st) return fail("db init", st.error());
  log::printkv(ctx, "at", "db init", "outcome", "initialized", "migrations_marked", set->size());
  return {};
}

// Stops at the first migration that fails. Those before it stay applied and recorded, so a later
// run takes up at the failed one; the error says nothing of them, but each has its log line.
Result<std::vector<std::string>> migrate(const Context& ctx, const std::string& url,
                                         const MigrationDir& dir) {
  auto set = loadMigrations(dir);
  if (!set) return fail(set.error());
  auto pool = connect(ctx, url);
  if (!pool) return fail("migrate connect", pool.error());
  db::Pool& db = **pool;

  // Bound the migration's effect on a farmer using the same database: no lock is waited for
  // longer than 10s, no statement runs longer than 10min.
  if (auto r = db.execScript(ctx, "SET lock_timeout = '10s'"); !r) {
    return fail("set lock_timeout", r.error());
  }
  if (auto r = db.execScript(ctx, "SET statement_timeout = '10min'"); !r) {
    return fail("set statement_timeout", r.error());
  }
  // Made here and not by a migration, because the very first one already writes its version into
  // it. When the table exists, it is left as it is.
  if (auto r = db.execScript(ctx,
                             "CREATE TABLE IF NOT EXISTS schema_migrations ("
                             "version text PRIMARY KEY, "
                             "applied_at timestamptz NOT NULL DEFAULT now())");
      !r) {
    return fail("schema_migrations", r.error());
  }
  auto applied = appliedVersions(ctx, db);
  if (!applied) return fail(applied.error());

  std::vector<std::string> pending = pendingVersions(*set, *applied);
  if (pending.empty()) {
    log::printkv(ctx, "at", "migrate", "outcome", "nothing_pending");
    return pending;
  }
  std::vector<std::string> done;
  for (const auto& version : pending) {
    // at() cannot miss, since pending holds only versions taken from this set.
    const std::string& name = set->at(version);
    auto script = dir.read(name);
    if (!script) return fail(fmt::format("read {}", name), script.error());
    // Each migration is sent by itself, so the locks it takes are not held through the ones that
    // follow.
    if (auto r = db.execScript(ctx, injectBookkeeping(*script, version)); !r) {
      return fail(fmt::format("migrate {}", version), r.error());
    }
    log::printkv(ctx, "at", "migrate", "outcome", "applied", "version", version);
    done.push_back(version);
  }
  return done;
}

namespace {

std::string databaseUrl() {
  const char* url = std::getenv("DATABASE_URL");
  // A std::string must not be made from a null pointer, so an unset variable becomes an empty
  // text.
  return url != nullptr ? url : "";
}

}  // namespace

Status dbInit() { return dbInit(Context::background(), databaseUrl(), sqlFiles()); }

// Drops the list of applied versions; the log lines carry it.
Status migrate() {
  auto r = migrate(Context::background(), databaseUrl(), MigrationDir(sqlFiles()));
  if (!r) return fail(r.error());
  return {};
}

}  // namespace kelvane::farmer
