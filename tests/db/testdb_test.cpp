/*
 * Checks how TestDb makes throwaway databases: a named template is prepared once by a callback,
 * and each create call then yields a separate copy of it. A failed preparation must not leave a
 * template that later calls would take as ready. The last test covers the pure string function
 * that points a connection URL at another database.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "db/db.h"
#include "db/testing.h"

namespace kelvane::db::testing {
namespace {

TEST(TestDb, CopiesAPreparedTemplateIntoSeparateDatabases) {
  // Static storage lets the lambda below count its calls without a capture.
  static std::atomic<int> prepared = 0;
  // Unique per run of this binary so that the template is built here, not found ready.
  std::string tmpl = fmt::format("tmpl_test_{}", getpid());
  PrepareFn prepare = [](const std::string& url) -> Status {
    prepared++;
    auto p = Pool::open(url, 1);
    if (!p) return fail(p.error());
    return (*p)->execScript(Context::background(),
                            "CREATE TABLE seeded (v text); INSERT INTO seeded VALUES ('x');");
  };
  auto a = TestDb::create(tmpl, prepare);
  ASSERT_TRUE(a) << a.error().message();
  auto b = TestDb::create(tmpl, prepare);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(prepared, 1);
  EXPECT_NE((*a)->name(), (*b)->name());

  Context ctx = Context::background();
  ASSERT_TRUE((*a)->pool().query(ctx, "INSERT INTO seeded VALUES ('only in a')"));
  auto inB = (*b)->pool().query(ctx, "SELECT count(*) FROM seeded");
  ASSERT_TRUE(inB) << inB.error().message();
  // Only the seeded row: the insert into a must not reach b, nor the template behind both.
  EXPECT_EQ((*inB)[0].int64(0), 1);

  // Copied first, because the reset below destroys the object that knows the name.
  std::string name = (*a)->name();
  a->reset();
  auto left =
      (*b)->pool().query(ctx, "SELECT count(*) FROM pg_database WHERE datname = $1", {name});
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)[0].int64(0), 0) << "a finished test database is dropped";
}

TEST(TestDb, FailedPreparationIsReportedAndRetried) {
  std::string tmpl = fmt::format("tmpl_fail_{}", getpid());
  auto bad = TestDb::create(tmpl, [](const std::string&) -> Status { return fail("no schema"); });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("no schema"), std::string::npos) << bad.error().message();
  // The same template name again: had the failed attempt been kept as ready, this would hand out a
  // database without a schema.
  auto good = TestDb::create(tmpl, [](const std::string&) -> Status { return {}; });
  EXPECT_TRUE(good) << good.error().message();
}

TEST(TestDb, UrlWithDatabase) {
  struct Case {
    std::string url, want;
  };
  // A URL has its path replaced, or added when there is none, and keeps its query part. The
  // key=value form gets a second dbname appended, which works because libpq lets the last one win.
  std::vector<Case> cases = {
      {"postgres://u@127.0.0.1:5432/postgres?sslmode=disable",
       "postgres://u@127.0.0.1:5432/t_1?sslmode=disable"},
      {"postgres://u@127.0.0.1:5432", "postgres://u@127.0.0.1:5432/t_1"},
      {"postgresql://127.0.0.1/db", "postgresql://127.0.0.1/t_1"},
      {"host=127.0.0.1 dbname=x", "host=127.0.0.1 dbname=x dbname=t_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlWithDatabase(c.url, "t_1"), c.want);
}

}  // namespace
}  // namespace kelvane::db::testing
