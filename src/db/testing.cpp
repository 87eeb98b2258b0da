/*
 * Gives each test its own PostgreSQL database and drops it afterwards. Both create overloads run
 * through createFrom, which finds the cluster, builds the requested template if it is not yet
 * marked finished, and clones it under a random name. The resulting TestDb opens its pool on
 * demand, and its destructor closes that pool before dropping the database over a separate
 * connection.
 */
#include "db/testing.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "db/conn.h"

namespace kelvane::db::testing {

namespace {

using namespace std::chrono_literals;

// The name is pasted between double quotes in SQL, so the allowed characters leave out the quote
// itself. PostgreSQL cuts identifiers to 63 bytes, and a longer name would then not match the
// datname lookup in ensureTemplate.
bool plainName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Zero padding keeps the length fixed: 255 gives t_00000000000000ff, 18 characters that also
// satisfy plainName.
std::string randomName() {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> dist;
  return fmt::format("t_{:016x}", dist(rd));
}

// Runs one command on the cluster's maintenance database over a connection of its own.
Status onCluster(const Context& ctx, const std::string& cluster, std::string_view sql) {
  auto c = detail::Conn::connect(ctx, cluster);
  if (!c) return fail(c.error());
  // PostgreSQL refuses CREATE and DROP DATABASE inside a transaction block, so sql should hold
  // just the one command.
  return (*c)->script(ctx, sql);
}

// Makes templateName ready once per cluster. A session advisory lock keeps two test
// processes from building it at the same time; IS_TEMPLATE marks it finished.
Status ensureTemplate(const Context& ctx, const std::string& cluster, std::string_view templateName,
                      const PrepareFn& prepare) {
  auto c = detail::Conn::connect(ctx, cluster);
  if (!c) return fail(c.error());
  detail::Conn& conn = **c;
  std::string key = fmt::format("kelvane test template {}", templateName);
  // A second process waits here until the first one's session ends, then sees the finished
  // template in the next query. Two names with the same hash merely wait for each other.
  if (auto r = conn.query(ctx, "SELECT pg_advisory_lock(hashtext($1))", {key}); !r) {
    return fail(r.error());
  }
  auto ready =
      conn.query(ctx, "SELECT datistemplate FROM pg_database WHERE datname = $1", {templateName});
  if (!ready) return fail(ready.error());
  bool isTemplate = false;
  auto found = ready->scanFirst(isTemplate);
  if (!found) return fail(found.error());
  // No row means the template was never created; a row with false means a build stopped halfway.
  // Both go on to a rebuild.
  if (*found && isTemplate) return {};  // the lock ends with conn

  std::string quoted = fmt::format("\"{}\"", templateName);
  if (auto r = conn.script(ctx, "DROP DATABASE IF EXISTS " + quoted + " WITH (FORCE)"); !r) {
    return fail(r.error());
  }
  if (auto r = conn.script(ctx, "CREATE DATABASE " + quoted); !r) return fail(r.error());
  // On failure the half-filled database is dropped with that result ignored, so the caller gets
  // the error from prepare.
  if (auto r = prepare(urlWithDatabase(cluster, templateName)); !r) {
    (void)conn.script(ctx, "DROP DATABASE IF EXISTS " + quoted + " WITH (FORCE)");
    return fail(fmt::format("preparing template {}", templateName), r.error());
  }
  // Must stay the last step: a process that dies earlier leaves the flag false, and the next
  // caller starts again.
  if (auto r = conn.script(ctx, "ALTER DATABASE " + quoted + " IS_TEMPLATE true"); !r) {
    return fail(r.error());
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<TestDb>> TestDb::createFrom(std::string_view templateName,
                                                   const PrepareFn* prepare) {
  auto cluster = clusterUrl();
  if (!cluster) return fail(cluster.error());
  // One deadline spans the lock wait, the template commands and the clone. prepare is not handed
  // ctx, so it has to limit its own work.
  auto [ctx, stop] = withTimeout(Context::background(), 120s);
  std::string tmpl = "template0";
  if (prepare != nullptr) {
    if (!plainName(templateName)) {
      return fail(fmt::format("template name \"{}\" is not [a-z0-9_]+", templateName));
    }
    if (auto r = ensureTemplate(ctx, *cluster, templateName, *prepare); !r) return fail(r.error());
    tmpl = std::string(templateName);
  }
  std::string name = randomName();
  // PostgreSQL will not clone a database while other sessions are connected to it, which is why
  // prepare must close its connections. FILE_COPY copies the template's files instead of logging
  // each block.
  if (auto r = onCluster(
          ctx, *cluster,
          fmt::format("CREATE DATABASE \"{}\" TEMPLATE \"{}\" STRATEGY FILE_COPY", name, tmpl));
      !r) {
    return fail(fmt::format("creating test database {}", name), r.error());
  }
  // Built before the return statement, which moves both cluster and name away.
  std::string url = urlWithDatabase(*cluster, name);
  return std::unique_ptr<TestDb>(new TestDb(std::move(*cluster), std::move(name), std::move(url)));
}

Result<std::string> clusterUrl() {
  const char* v = std::getenv("DATABASE_URL");
  if (v == nullptr || *v == '\0') {
    return fail(
        "DATABASE_URL is not set: run the test through ctest, or start a cluster with "
        "scripts/pg start DIR and export the URL it prints");
  }
  return std::string(v);
}

std::string urlWithDatabase(std::string_view url, std::string_view name) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    // key=value form: a later dbname wins.
    return fmt::format("{} dbname={}", url, name);
  }
  // Skips the scheme's own slashes so that the search below cannot take them for the start of the
  // path.
  size_t hostStart = scheme + 3;
  size_t pathStart = url.find_first_of("/?", hostStart);
  if (pathStart == std::string_view::npos) return fmt::format("{}/{}", url, name);
  // The query string survives the swap: with name t, host/old?x=1 becomes host/t?x=1, and
  // host?x=1, which has no path, becomes the same.
  size_t queryStart = url.find('?', pathStart);
  std::string_view rest = queryStart == std::string_view::npos ? "" : url.substr(queryStart);
  return fmt::format("{}/{}{}", url.substr(0, pathStart), name, rest);
}

Result<std::unique_ptr<TestDb>> TestDb::create() { return createFrom({}, nullptr); }

Result<std::unique_ptr<TestDb>> TestDb::create(std::string_view templateName,
                                               const PrepareFn& prepare) {
  return createFrom(templateName, &prepare);
}

Pool& TestDb::pool() {
  if (!pool_) {
    // The signature has no room for an error, so a failed open prints its reason and aborts the
    // test process.
    auto p = Pool::open(url_, 4);
    if (!p) {
      std::fprintf(stderr, "opening test database %s: %s\n", name_.c_str(),
                   p.error().message().c_str());
      std::abort();
    }
    pool_ = std::move(*p);
  }
  return *pool_;
}

TestDb::~TestDb() {
  // The pool goes first so that its connections are closed before the database under them is
  // dropped.
  pool_.reset();
  auto [ctx, stop] = withTimeout(Context::background(), 30s);
  if (auto r = onCluster(ctx, cluster_,
                         fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name_));
      !r) {
    // A destructor cannot return the error, so it is printed and the database may stay behind on
    // the cluster.
    std::fprintf(stderr, "dropping test database %s: %s\n", name_.c_str(),
                 r.error().message().c_str());
  }
}

}  // namespace kelvane::db::testing
