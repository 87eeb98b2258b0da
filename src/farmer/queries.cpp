/*
 * Keeps the SQL texts of the program in memory, looked up by name. The first call of sql or
 * loadQueries reads the embedded file of each listed name into one catalog, and later calls share
 * it. A file that cannot be read or a name that is not listed is logged as fatal, because callers
 * use the returned text without a check.
 */
#include "farmer/queries.h"

#include <fmt/core.h>

#include <array>

#include "farmer/migrate.h"
#include "log/log.h"

namespace kelvane::farmer {

namespace {

// A new query needs both an entry here and its file under queries/. An entry without a file fails
// the load of the whole catalog; a file without an entry is not loaded, and asking for it is fatal
// in sql.
constexpr auto kQueryNames = std::to_array<std::string_view>({
    "increment_change_seq",
    "insert_change",
    "fetch_change",
    "fetch_changes",
    "fetch_open_change_branches",
    "update_change",
    "update_change_head",
    "fetch_finished_change_for_branch",
    "update_change_title_from_commit",
    "update_change_merged",
    "update_change_merged_head",
    "fetch_change_author",
    "fetch_reviewers",
    "fetch_change_num_for_sha",
    "check_sha_is_current_head",
    "fetch_merged_changes",
    "fetch_changes_by_merge_sha",
    "fetch_change_comments",
    "fetch_comment",
    "insert_comment",
    "update_comment",
    "delete_comment",
    "insert_runs",
    "fetch_existing_run_ids",
    "insert_jobs",
    "insert_retry_job",
    "insert_checkfile_error",
    "check_job_is_live",
    "finalize_job",
    "fetch_commit_jobs",
    "fetch_run_live",
    "fetch_run_done",
    "fetch_run_legacy",
    "fetch_run_output",
    "delete_old_outputs",
    "upsert_check_expectation",
    "fetch_check_expectation",
    "upsert_box",
    "fetch_boxes",
    "fetch_assignments",
    "check_stale_boxes",
    "delete_stale_boxes",
    "fetch_repos",
    "upsert_repo",
    "insert_pushed_repo",
    "set_default_branch",
    "delete_repo_outputs",
    "delete_repo_results",
    "delete_repo_jobs",
    "delete_repo_runs",
    "delete_repo_changes",
    "delete_repo_check_expectations",
    "delete_repo_deploys",
    "delete_repo_services",
    "delete_repo",
    "insert_service",
    "check_service_exists",
    "check_service_deployed",
    "delete_service",
    "fetch_services",
    "insert_deploy",
    "fetch_deploy",
    "fetch_deploys",
    "fetch_prev_deploy",
    "fetch_commit_policy",
    "upsert_commit_policy",
    "insert_backup_rehearsal",
    "fetch_last_backup_rehearsal",
    "fetch_backup_rehearsals",
    "upsert_account",
    "upsert_service_account",
    "insert_local_account",
    "fetch_account",
    "fetch_account_by_email",
    "fetch_accounts",
    "update_account_active",
    "check_last_operator",
    "count_active_operators",
    "insert_token",
    "fetch_tokens",
    "update_token_used",
    "update_token_used_by_api",
    "update_token_revoked",
    "spend_login_code",
    "count_logins",
    "insert_audit_event",
});

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the life of the
// program.
std::span<const std::string_view> queryNames() { return kQueryNames; }

// The name fetch_repos reads queries/fetch_repos.sql; an error carries the query's name in front
// of the cause.
Result<std::string> sqlFile(const EmbedFS& files, std::string_view name) {
  auto text = files.read(fmt::format("queries/{}.sql", name));
  if (!text) return fail(fmt::format("query {}", name), text.error());
  return std::string(*text);
}

// Stops at the first text that cannot be read, so a catalog that is returned holds all the listed
// names.
Result<QueryCatalog> QueryCatalog::load(const EmbedFS& files) {
  QueryCatalog c;
  for (std::string_view name : kQueryNames) {
    auto text = sqlFile(files, name);
    if (!text) return fail(text.error());
    c.texts_.emplace(name, std::move(*text));
  }
  return c;
}

// The pointer leads into the catalog and must not outlive it; null means the name was not loaded.
const std::string* QueryCatalog::find(std::string_view name) const {
  auto it = texts_.find(name);
  return it == texts_.end() ? nullptr : &it->second;
}

const QueryCatalog& loadQueries(const Context& ctx) {
  // The language runs this initialiser once, even when several threads arrive together. The
  // context of the first caller is the one used, and just for the fatal log line; the move below
  // relies on that call not returning.
  static const QueryCatalog catalog = [&] {
    auto c = QueryCatalog::load(sqlFiles());
    if (!c) log::fatalkv(ctx, "at", "loadQueries", "error", c.error());
    return std::move(*c);
  }();
  return catalog;
}

// The reference stays good for the life of the program, since the catalog is static and is not
// changed after loading.
const std::string& sql(std::string_view name) {
  static const Context ctx = Context::background();
  const std::string* text = loadQueries(ctx).find(name);
  if (text == nullptr) log::fatalkv(ctx, "at", "sql", "error", "unknown query", "name", name);
  return *text;
}

}  // namespace kelvane::farmer
