/*
 * Exercises Pool, its transactions and its typed rows against a live PostgreSQL server. Values are
 * sent as parameters and read back, through accessors or scan, to show that nothing changes on the
 * way. Later tests cover errors, transactions and the life of connections, where small private
 * pools of one or two connections make a leaked or dead connection visible. The fixture's own pool
 * then serves as the outside observer, counting rows or ending another pool's backend.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "db/db.h"
#include "db/testing.h"

namespace kelvane::db {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Every test gets its own TestDb, so tables with the same name in different tests do not meet.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing::TestDb::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  Pool& pool() { return db_->pool(); }
  // Takes a Querier so that pools and transactions both fit. ASSERT cannot be used in a function
  // that returns a value, so a failed query is recorded with EXPECT and the test goes on with
  // empty Rows.
  Rows must(Querier& q, std::string_view sql, const Params& params = {}) {
    auto r = q.query(ctx_, sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : Rows();
  }
  // Queries through the fixture's pool, so it sees only committed rows. A table name cannot be a
  // bound parameter and is formatted into the SQL, so pass plain literals only. A failed query
  // gives -1, which no real count can equal.
  int64_t count(std::string_view table) {
    Rows r = must(pool(), fmt::format("SELECT count(*) FROM {}", table));
    return r.empty() ? -1 : r[0].int64(0);
  }

  Context ctx_ = Context::background();
  std::unique_ptr<testing::TestDb> db_;
};

// Texts that would change if they were pasted into SQL or into an array literal without proper
// quoting: quotes, backslashes, commas, braces, the word NULL, outer blanks and placeholders. The
// array test reuses them.
const std::vector<std::string> kNastyTexts = {
    "",
    "'",
    "\"",
    "\\",
    "\\x00",
    "a,b",
    "{}",
    "{a,b}",
    "NULL",
    "null",
    " padded ",
    "ü✓ 日本",
    "line\nbreak\ttab",
    "$1",
    "'); DROP TABLE vals; --",
};

TEST_F(PoolTest, TextParametersRoundTripUnchanged) {
  must(pool(), "CREATE TABLE vals (id bigint PRIMARY KEY, v text)");
  for (size_t i = 0; i < kNastyTexts.size(); i++) {
    // The index becomes the id, so ORDER BY id returns the rows in the order of the list.
    must(pool(), "INSERT INTO vals VALUES ($1, $2)", {static_cast<int64_t>(i), kNastyTexts[i]});
  }
  // The second column lets the server say whether it stored NULL, which tells an empty string or
  // the text "NULL" from a real NULL.
  Rows rows = must(pool(), "SELECT v, v IS NULL FROM vals ORDER BY id");
  ASSERT_EQ(rows.size(), kNastyTexts.size());
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].text(0), kNastyTexts[i]);
    EXPECT_FALSE(rows[i].boolean(1)) << kNastyTexts[i];
  }
}

TEST_F(PoolTest, ScalarParametersRoundTrip) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A leap day with six fractional digits, the finest step timestamptz can store, so lost
  // precision would show.
  TimePoint t = sys_days(year{2024} / 2 / 29) + 23h + 59min + 58s + 123456us;
  // One microsecond past midnight, before the epoch: the count since 1970 is negative, where
  // rounding toward zero would give a different instant.
  TimePoint before1970 = sys_days(year{1901} / 1 / 1) + 1us;
  std::string allBytes;
  // All 256 byte values, including zero, which bytea may hold although text may not.
  for (int b = 255; b >= 0; b--) allBytes += static_cast<char>(b);
  std::optional<std::string> none;
  std::optional<int64_t> some = 42;

  Rows r = must(pool(),
                "SELECT $1::bigint, $2::bigint, $3::bigint, $4::boolean, $5::boolean, $6::bytea, "
                "$7::bytea, $8::timestamptz, $9::timestamptz, $10::text, $11::bigint, $12::text, "
                "$13::bigint + 1",
                {kMin, kMax, 0, true, false, Param::bytes(allBytes), Param::bytes(""), t,
                 before1970, none, some, Param::null(), 9999999999});
  ASSERT_EQ(r.size(), 1u);
  Row row = r[0];
  EXPECT_EQ(row.int64(0), kMin);
  EXPECT_EQ(row.int64(1), kMax);
  EXPECT_EQ(row.int64(2), 0);
  EXPECT_TRUE(row.boolean(3));
  EXPECT_FALSE(row.boolean(4));
  EXPECT_EQ(row.bytes(5), allBytes);
  // The optional shows that an empty byte string arrives as a value and not as NULL.
  EXPECT_EQ(row.optBytes(6), std::optional<std::string>(""));
  EXPECT_EQ(row.time(7), t);
  EXPECT_EQ(row.time(8), before1970);
  EXPECT_TRUE(row.isNull(9));
  EXPECT_EQ(row.optText(9), std::nullopt);
  EXPECT_EQ(row.optInt64(10), 42);
  EXPECT_EQ(row.optTime(11), std::nullopt);
  // A bigint parameter stays bigint in arithmetic instead of being squeezed into integer.
  EXPECT_EQ(row.int64(12), 10000000000);
}

TEST_F(PoolTest, ArrayParametersRoundTrip) {
  std::vector<std::string> texts = kNastyTexts;
  // Real NULLs next to the text "NULL" and an empty string; in an array literal only quoting keeps
  // these apart.
  std::vector<std::optional<std::string>> withNulls = {std::nullopt, "NULL", "", std::nullopt,
                                                       "{\"}"};
  std::vector<int64_t> ints = {std::numeric_limits<int64_t>::min(), -1, 0,
                               std::numeric_limits<int64_t>::max()};
  Rows r = must(pool(),
                "SELECT $1::text[], cardinality($1::text[]), $2::text[], $3::bigint[], "
                "$4::text[], $5::bigint[], array_position($2::text[], NULL)",
                {Param::textArray(texts), Param::nullableTextArray(withNulls),
                 Param::int64Array(ints), Param::textArray({}), Param::int64Array({})});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].textArray(0), texts);
  // Counted by the server: the 15 texts must still be 15 elements, although some hold commas and
  // braces.
  EXPECT_EQ(r[0].int64(1), static_cast<int64_t>(texts.size()));
  EXPECT_EQ(r[0].nullableTextArray(2), withNulls);
  // array_position counts from 1 and can search for NULL. Had the first element arrived as the
  // text "NULL", the result would be 4, the place of the next real one.
  EXPECT_EQ(r[0].int64(6), 1) << "the first element must arrive as a real NULL";
  EXPECT_EQ(r[0].int64Array(3), ints);
  EXPECT_TRUE(r[0].textArray(4).empty());
  EXPECT_TRUE(r[0].int64Array(5).empty());
}

TEST_F(PoolTest, ScanReadsEveryColumnIntoItsTypedTarget) {
  TimePoint t = sys_days(year{2024} / 2 / 29) + 23h + 59min + 58s + 123456us;
  Rows r = must(pool(),
                "SELECT 'a'::text, 7::smallint, 8::int, 9::bigint, true, '\\x00ff'::bytea, "
                "$1::timestamptz, 1.5::float8, ARRAY['x', NULL]::text[], ARRAY[1, 2]::bigint[], "
                "NULL::text, 'b'::varchar",
                {t});
  std::string text, bytes, varchar;
  int small = 0;
  // The int column goes into an int64_t, so a wider target than the column is accepted.
  int64_t integer = 0, big = 0;
  bool flag = false;
  TimePoint when;
  double number = 0;
  std::vector<std::optional<std::string>> texts;
  std::vector<int64_t> ints;
  // Starts filled, so a scan that merely skipped the NULL would leave "stale" behind.
  std::optional<std::string> absent = "stale";
  // Targets match columns by position, so their order must follow the SELECT list.
  ASSERT_TRUE(r[0].scan(text, small, integer, big, flag, bytes, when, number, texts, ints, absent,
                        varchar));
  EXPECT_EQ(text, "a");
  EXPECT_EQ(small, 7);
  EXPECT_EQ(integer, 8);
  EXPECT_EQ(big, 9);
  EXPECT_TRUE(flag);
  // The length is explicit because the data begins with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(bytes, std::string("\0\xff", 2));
  EXPECT_EQ(when, t);
  EXPECT_EQ(number, 1.5);
  EXPECT_EQ(texts, (std::vector<std::optional<std::string>>{"x", std::nullopt}));
  EXPECT_EQ(ints, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(absent, std::nullopt) << "a NULL empties an optional";
  EXPECT_EQ(varchar, "b");
}

// A checked read never hands back a silent zero: each mismatch is an error naming the column.
TEST_F(PoolTest, ScanRefusesWhatDoesNotFit) {
  // One query, the scan to try on its single row, and the exact message expected; an empty error
  // means that the scan must succeed.
  struct Case {
    const char* name;
    const char* sql;
    std::function<Status(const Row&)> scan;
    const char* error;
  };
  // Most queries name their column with AS because the message quotes that name next to the
  // column's index.
  const Case cases[] = {
      {"too few targets", "SELECT 1::bigint, 2::bigint",
       [](const Row& r) {
         // One target for two columns: the message counts the targets as expected and the columns
         // as got.
         int64_t a = 0;
         return r.scan(a);
       },
       "expected 1 columns, got 2"},
      {"too many targets", "SELECT 1::bigint",
       [](const Row& r) {
         int64_t a = 0, b = 0;
         return r.scan(a, b);
       },
       "expected 2 columns, got 1"},
      {"NULL into a plain target", "SELECT NULL::text AS title",
       [](const Row& r) {
         std::string s;
         return r.scan(s);
       },
       "column 0 (title) is NULL"},
      {"text into an integer", "SELECT 'x'::text AS n",
       [](const Row& r) {
         int64_t n = 0;
         return r.scan(n);
       },
       "column 0 (n) holds text, not an integer"},
      {"integer into text", "SELECT 1::bigint AS s",
       [](const Row& r) {
         std::string s;
         return r.scan(s);
       },
       "column 0 (s) holds bigint, not text"},
      {"integer into a boolean", "SELECT 1::int AS b",
       [](const Row& r) {
         bool b = false;
         return r.scan(b);
       },
       "column 0 (b) holds integer, not boolean"},
      {"text into a time", "SELECT 'now'::text AS t",
       [](const Row& r) {
         TimePoint t;
         return r.scan(t);
       },
       "column 0 (t) holds text, not timestamp"},
      {"bigint beyond an int", "SELECT 3000000000::bigint AS n",
       [](const Row& r) {
         // 3000000000 is above 2147483647, the largest 32-bit int. The same column would fit an
         // int64_t, so it is the value that is refused here and not the type.
         int n = 0;
         return r.scan(n);
       },
       "column 0 (n) holds 3000000000, beyond an int"},
      {"NULL element into plain texts", "SELECT ARRAY['a', NULL]::text[] AS xs",
       [](const Row& r) {
         std::vector<std::string> xs;
         return r.scan(xs);
       },
       "column 0 (xs) holds a NULL element"},
      {"NULL into an optional of the wrong type is fine", "SELECT NULL::text AS n",
       [](const Row& r) {
         // A NULL passes although the column is text and the target an integer. The next case has
         // the same types with a value present and must fail, so the type matters only when there
         // is something to convert.
         std::optional<int64_t> n;
         return r.scan(n);
       },
       ""},
      {"a value into an optional is still checked", "SELECT 'x'::text AS n",
       [](const Row& r) {
         std::optional<int64_t> n;
         return r.scan(n);
       },
       "column 0 (n) holds text, not an integer"},
  };
  for (const auto& c : cases) {
    Rows r = must(pool(), c.sql);
    // A fatal check, since the scan below reads r[0].
    ASSERT_EQ(r.size(), 1u) << c.name;
    Status st = c.scan(r[0]);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(PoolTest, ScanFirstSaysWhetherThereWasARow) {
  int64_t n = 5;
  // The outcome has two layers: the Result fails on a mismatch, and the bool inside says whether a
  // row was read. No row is therefore a success holding false.
  auto none = must(pool(), "SELECT 1::bigint WHERE false").scanFirst(n);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(n, 5) << "untouched without a row";
  auto one = must(pool(), "SELECT 2::bigint").scanFirst(n);
  ASSERT_TRUE(one);
  EXPECT_TRUE(*one);
  EXPECT_EQ(n, 2);
  // The column count is checked even when there is no row to read.
  auto wrong = must(pool(), "SELECT 1::bigint, 2::bigint WHERE false").scanFirst(n);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected 1 columns, got 2");
}

TEST_F(PoolTest, ArrayParametersWorkWithAny) {
  must(pool(), "CREATE TABLE t (id bigint, name text)");
  must(pool(), "INSERT INTO t SELECT g, 'n' || g FROM generate_series(1, 10) g");
  // Ids run from 1 to 10, so 2 and 3 match and 99 does not, which gives 2.
  Rows byId =
      must(pool(), "SELECT count(*) FROM t WHERE id = ANY($1)", {Param::int64Array({2, 3, 99})});
  // "n1,n2" has to stay one element that matches nothing. Split at its comma it would add n2, and
  // the count would be 3 instead of 2.
  Rows byName = must(pool(), "SELECT count(*) FROM t WHERE name = ANY($1)",
                     {Param::textArray({"n1", "n10", "n1,n2"})});
  EXPECT_EQ(byId[0].int64(0), 2);
  EXPECT_EQ(byName[0].int64(0), 2);
}

TEST_F(PoolTest, TextWithZeroByteIsRefusedNotTruncated) {
  must(pool(), "CREATE TABLE vals (v text)");
  // The length is passed because a std::string built from the literal alone would stop at "ab" and
  // never contain the zero byte.
  auto r = pool().query(ctx_, "INSERT INTO vals VALUES ($1)", {std::string("ab\0cd", 5)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parameter $1 holds a zero byte");
  // Checks that no shortened "ab" was stored either.
  EXPECT_EQ(count("vals"), 0);
}

TEST_F(PoolTest, FailedStatementsCarrySqlState) {
  must(pool(), "CREATE TABLE u (id bigint CONSTRAINT u_pkey PRIMARY KEY)");
  must(pool(), "INSERT INTO u VALUES (1)");
  // The message is compared in full, so it must be the server's primary text with nothing added in
  // front.
  struct Case {
    std::string sql;
    Params params;
    std::string state;
    std::string message;
  };
  std::vector<Case> cases = {
      {"INSERT INTO u VALUES ($1)",
       {1},
       "23505",
       "duplicate key value violates unique constraint \"u_pkey\""},
      {"SELECT * FROM nope", {}, "42P01", "relation \"nope\" does not exist"},
      {"SELEC 1", {}, "42601", "syntax error at or near \"SELEC\""},
      {"SELECT $1::bigint", {"x"}, "22P02", "invalid input syntax for type bigint: \"x\""},
  };
  for (const auto& c : cases) {
    auto r = pool().query(ctx_, c.sql, c.params);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().code(), c.state) << c.sql;
    EXPECT_EQ(r.error().kind(), &kPgError) << c.sql;
    EXPECT_EQ(r.error().message(), c.message) << c.sql;
    // Wrapping puts words in front of the message, yet sqlState must still find the code in the
    // inner error.
    EXPECT_EQ(sqlState(wrap("saving", r.error())), c.state) << "found through a wrap";
  }
  auto dup = pool().query(ctx_, "INSERT INTO u VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(isUniqueViolation(dup.error()));
  EXPECT_FALSE(isUndefinedTable(dup.error()));
  // The connection that failed is still good for the next statement.
  EXPECT_EQ(count("u"), 1);
}

TEST_F(PoolTest, ExecCountsAffectedRows) {
  must(pool(), "CREATE TABLE t (id bigint, done bool)");
  EXPECT_EQ(pool().exec(ctx_, "INSERT INTO t SELECT g, false FROM generate_series(1, 5) g"), 5);
  // Of the ids 1 to 5, only 4 and 5 are above 3, so two rows change; the DELETE below then removes
  // the same two.
  EXPECT_EQ(pool().exec(ctx_, "UPDATE t SET done = true WHERE id > $1", {3}), 2);
  EXPECT_EQ(pool().exec(ctx_, "DELETE FROM t WHERE done"), 2);
  EXPECT_EQ(pool().exec(ctx_, "DELETE FROM t WHERE id = 99"), 0);
  // A statement that reports no row count gives 0, the same as one that matched nothing.
  EXPECT_EQ(pool().exec(ctx_, "CREATE INDEX ON t (id)"), 0);
}

TEST_F(PoolTest, ScriptRunsAllOrNothing) {
  ASSERT_TRUE(pool().execScript(ctx_, "CREATE TABLE a (x int); INSERT INTO a VALUES (1), (2);"));
  EXPECT_EQ(count("a"), 2);
  // The third statement fails, so the table b and the row 3 made before it must be undone, and the
  // row 4 after it never runs. Table a keeps its two rows.
  auto r = pool().execScript(ctx_,
                             "CREATE TABLE b (x int); INSERT INTO a VALUES (3); "
                             "INSERT INTO missing VALUES (1); INSERT INTO a VALUES (4);");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "42P01");
  EXPECT_EQ(count("a"), 2);
  // CREATE TABLE is transactional in PostgreSQL, so b must be gone as well.
  EXPECT_FALSE(pool().query(ctx_, "SELECT * FROM b"));
}

TEST_F(PoolTest, SessionsRunInUtc) {
  Rows r = must(pool(),
                "SELECT current_setting('TimeZone'), '2024-06-01 12:00:00+02'::timestamptz, "
                "'2024-06-01 12:00:00+02'::timestamptz::text, now()");
  EXPECT_EQ(r[0].text(0), "UTC");
  // Noon at offset +02 is 10:00 in UTC.
  EXPECT_EQ(r[0].time(1), sys_days(year{2024} / 6 / 1) + 10h);
  EXPECT_EQ(r[0].text(2), "2024-06-01 10:00:00+00");
  // Compares the server's clock with the local one, so the two must agree to within five seconds.
  EXPECT_LT(abs(r[0].time(3) - system_clock::now()), 5s);
  // Text parameters are read as UTC too.
  Rows p = must(pool(), "SELECT $1::timestamptz", {"2024-06-01 12:00:00"});
  EXPECT_EQ(p[0].time(0), sys_days(year{2024} / 6 / 1) + 12h);
}

TEST_F(PoolTest, TransactionCommitsOrRollsBack) {
  must(pool(), "CREATE TABLE t (id bigint)");
  {
    auto tx = pool().begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().message();
    must(*tx, "INSERT INTO t VALUES (1)");
    // The open transaction holds its own connection, so this count runs on another one.
    EXPECT_EQ(count("t"), 0) << "uncommitted rows are not visible outside";
    ASSERT_TRUE(tx->commit(ctx_));
    EXPECT_FALSE(tx->commit(ctx_)) << "a finished transaction refuses more work";
    EXPECT_FALSE(tx->query(ctx_, "SELECT 1"));
  }
  {
    auto tx = pool().begin(ctx_);
    ASSERT_TRUE(tx);
    must(*tx, "INSERT INTO t VALUES (2)");
  }  // destroyed uncommitted
  {
    auto tx = pool().begin(ctx_);
    ASSERT_TRUE(tx);
    must(*tx, "INSERT INTO t VALUES (3)");
    ASSERT_TRUE(tx->rollback(ctx_));
  }
  // Of the three inserted rows only 1 was committed; 2 was dropped by the destructor and 3 by the
  // explicit rollback.
  Rows r = must(pool(), "SELECT array_agg(id) FROM t");
  EXPECT_EQ(r[0].int64Array(0), std::vector<int64_t>{1});
}

TEST_F(PoolTest, CommitAfterAFailedStatementFails) {
  must(pool(), "CREATE TABLE t (id bigint PRIMARY KEY)");
  auto tx = pool().begin(ctx_);
  ASSERT_TRUE(tx);
  must(*tx, "INSERT INTO t VALUES (1)");
  // The duplicate key puts the transaction into the aborted state. PostgreSQL answers a COMMIT in
  // that state with a rollback and no error, so commit has to notice this itself.
  EXPECT_FALSE(tx->query(ctx_, "INSERT INTO t VALUES (1)"));
  auto c = tx->commit(ctx_);
  ASSERT_FALSE(c) << "a rolled-back transaction must not report success";
  EXPECT_EQ(count("t"), 0);
}

TEST_F(PoolTest, ConnectionsGoBackToThePool) {
  // With only two connections, a path that failed to give one back would use up the pool within
  // the first rounds.
  auto small = Pool::open(db_->url(), 2);
  ASSERT_TRUE(small);
  Pool& p = **small;
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(p.query(ctx_, "SELECT 1"));
    ASSERT_FALSE(p.query(ctx_, "SELECT * FROM nope"));
    auto tx = p.begin(ctx_);
    ASSERT_TRUE(tx) << i << ": " << tx.error().message();
    // Odd rounds leave the transaction open, so its destructor must hand the connection back at
    // the end of the round.
    if (i % 2 == 0) {
      ASSERT_TRUE(tx->commit(ctx_));
    }
  }
  // A transaction begun through a plain statement is ended before the connection is reused.
  ASSERT_TRUE(p.query(ctx_, "BEGIN"));
  std::set<std::string> xids;
  for (int i = 0; i < 4; i++) {
    // Asking for the transaction id assigns one, and it stays the same throughout a transaction.
    // Four different ids mean that each statement ran in its own.
    Rows r = must(p, "SELECT pg_current_xact_id()::text");
    ASSERT_EQ(r.size(), 1u);
    xids.insert(r[0].text(0));
  }
  EXPECT_EQ(xids.size(), 4u) << "statements ran inside a leftover transaction";
  EXPECT_LE(p.openConnections(), 2);
}

TEST_F(PoolTest, WaitingForAConnectionHonoursTheContext) {
  auto one = Pool::open(db_->url(), 1);
  ASSERT_TRUE(one);
  // Takes the pool's only connection, so the query below can do nothing but wait for it.
  auto tx = (*one)->begin(ctx_);
  ASSERT_TRUE(tx);
  auto [ctx, stop] = withTimeout(ctx_, 200ms);
  auto start = steady_clock::now();
  auto r = (*one)->query(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errDeadlineExceeded)) << r.error().message();
  // Well above the 200ms deadline to allow for slow machines, yet low enough to catch a wait that
  // ignores it.
  EXPECT_LT(steady_clock::now() - start, 2s);
  // Overwriting the Result with an error destroys the transaction in it, which frees the
  // connection for the next query.
  tx = fail("released");
  EXPECT_TRUE((*one)->query(ctx_, "SELECT 1"));
}

TEST_F(PoolTest, ContextEndCancelsARunningStatement) {
  auto one = Pool::open(db_->url(), 1);
  ASSERT_TRUE(one);
  auto [ctx, stop] = withTimeout(ctx_, 300ms);
  auto start = steady_clock::now();
  // The statement would sleep for 30 seconds; returning within 5 shows that the deadline ended it
  // early.
  auto r = (*one)->query(ctx, "SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errDeadlineExceeded)) << r.error().message();
  EXPECT_LT(steady_clock::now() - start, 5s);
  // The pool has a single slot, so this shows it is usable again and that the answer belongs to
  // this statement, not to the cancelled one.
  Rows after = must(**one, "SELECT 2");
  EXPECT_EQ(after[0].int64(0), 2);
}

TEST_F(PoolTest, BrokenConnectionIsReplaced) {
  auto one = Pool::open(db_->url(), 1);
  ASSERT_TRUE(one);
  Pool& p = **one;
  Rows first = must(p, "SELECT pg_backend_pid()");
  ASSERT_EQ(first.size(), 1u);
  int64_t pid = first[0].int64(0);
  // Sent from the fixture's pool, since p has only the connection being ended. The second argument
  // waits up to 5000 ms for the backend to exit, so it is really gone when p is used next.
  Rows killed = must(pool(), "SELECT pg_terminate_backend($1::int, 5000)", {pid});
  ASSERT_EQ(killed.size(), 1u);
  ASSERT_TRUE(killed[0].boolean(0));
  // Must succeed at the first try: outside a transaction the caller does not get to see the dead
  // connection.
  Rows again = must(p, "SELECT pg_backend_pid()");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].int64(0), pid);
  // The dead connection must no longer count, or a pool of one would have no room for its
  // replacement.
  EXPECT_EQ(p.openConnections(), 1);
}

// Unlike a single statement, a transaction cannot move to a new connection: its earlier insert
// died with the old one, so going on would lose that row silently.
TEST_F(PoolTest, ConnectionLostInsideATransactionIsAnError) {
  auto one = Pool::open(db_->url(), 1);
  ASSERT_TRUE(one);
  Pool& p = **one;
  must(pool(), "CREATE TABLE t (id bigint)");
  {
    auto tx = p.begin(ctx_);
    ASSERT_TRUE(tx);
    int64_t pid = must(*tx, "SELECT pg_backend_pid()")[0].int64(0);
    must(*tx, "INSERT INTO t VALUES (1)");
    must(pool(), "SELECT pg_terminate_backend($1::int, 5000)", {pid});
    EXPECT_FALSE(tx->query(ctx_, "INSERT INTO t VALUES (2)"));
    // The commit must fail too, or the caller would take the lost first insert as saved.
    EXPECT_FALSE(tx->commit(ctx_));
  }
  EXPECT_EQ(count("t"), 0);
  EXPECT_TRUE(p.query(ctx_, "SELECT 1")) << "the pool opens a new connection";
  EXPECT_EQ(p.openConnections(), 1);
}

// The error is the driver's own message, for the caller to put its words in front of.
TEST(PoolOpen, UnreachableServerIsAnError) {
  struct Case {
    std::string url;
    std::string message;  // how the error starts
  };
  // The first two need port 1 to be closed on the local machine; the last two are rejected while
  // the connection string is parsed, before any connection is tried.
  const Case cases[] = {
      {"postgres://postgres@127.0.0.1:1/postgres?sslmode=disable",
       "connection to server at \"127.0.0.1\", port 1 failed: "},
      {"postgres://postgres@127.0.0.1:1/postgres?connect_timeout=1",
       "connection to server at \"127.0.0.1\", port 1 failed: "},
      {"postgres://%zz", "invalid percent-encoded token: "},
      {"host=127.0.0.1 port=notaport", "invalid integer value \"notaport\""},
  };
  for (const auto& c : cases) {
    auto p = Pool::open(c.url, 2);
    ASSERT_FALSE(p) << c.url;
    // Only the start is compared, because the rest of a connection failure comes from the
    // operating system.
    EXPECT_TRUE(p.error().message().starts_with(c.message)) << p.error().message();
    // The listener connects on its own, without a pool, and must report the same error.
    auto l = Listener::open(Context::background(), c.url);
    ASSERT_FALSE(l) << c.url;
    EXPECT_TRUE(l.error().message().starts_with(c.message)) << l.error().message();
  }
}

}  // namespace
}  // namespace kelvane::db
