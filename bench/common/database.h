// A fresh database with the farmer's schema and query catalogue, for the benchmarks.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "db/testing.h"
#include "farmer/migrate.h"
#include "farmer/queries.h"

namespace kelvane::bench {

// A database of its own (dropped with the result) on DATABASE_URL's cluster, initialised as
// `kelvane db init` does, with the named queries loaded.
inline Result<std::unique_ptr<db::testing::TestDb>> schemaDatabase(const Context& ctx) {
  auto db = db::testing::TestDb::create();
  if (!db) return fail(db.error());
  if (auto r = farmer::dbInit(ctx, (*db)->url(), farmer::sqlFiles()); !r) return fail(r.error());
  farmer::loadQueries(ctx);
  return db;
}

}  // namespace kelvane::bench
