// SELECT: index lookups, joins, grouping, DISTINCT, ORDER BY, OFFSET/LIMIT.
#include <gtest/gtest.h>

#include "db/engine/test_db.h"

namespace db_engine {
namespace {

using testing::TestDb;
using Rows = std::vector<Row>;
using Names = std::vector<std::string>;

Value I(int32_t n) {
  return Value::Integer(n);
}
Value B(int64_t n) {
  return Value::BigInt(n);
}
Value T(const char* s) {
  return Value::Text(s);
}

struct SelectFixture : ::testing::Test {
  TestDb t;
  void SetUp() override {
    t.run("CREATE TABLE t (id INTEGER PRIMARY KEY, g TEXT, n INTEGER)");
    t.run(
        "INSERT INTO t VALUES (1, 'a', 10), (2, 'b', 20), (3, 'a', 30), (4, 'c', NULL),"
        " (5, 'b', 50), (6, 'a', 60)");
    t.run("CREATE TABLE u (tid INTEGER, label TEXT)");
    t.run("INSERT INTO u VALUES (1, 'x'), (3, 'y'), (3, 'z'), (9, 'w')");
  }
};

TEST_F(SelectFixture, PrimaryKeyLookupAndLabels) {
  auto r = t.run("SELECT g, n FROM t WHERE id = $1", {B(3)});
  EXPECT_EQ(r.columns, (Names{"g", "n"}));
  EXPECT_EQ(r.rows, (Rows{{T("a"), I(30)}}));
  // A float key equal to the integer under `=` still finds the row.
  EXPECT_EQ(t.run("SELECT g FROM t WHERE id = 3.0").rows, (Rows{{T("a")}}));
  EXPECT_EQ(t.run("SELECT id FROM t WHERE id = 3 AND n = 99").rows.size(), 0u);
  auto labels = t.run("SELECT n + 1, n + 1 AS m, t.g, COUNT(*) FROM t WHERE id = 1");
  EXPECT_EQ(labels.columns, (Names{"expr", "m", "g", "count"}));
}

TEST_F(SelectFixture, JoinsAndLeftJoins) {
  auto r = t.run("SELECT * FROM t JOIN u ON t.id = u.tid");
  EXPECT_EQ(r.columns, (Names{"id", "g", "n", "tid", "label"}));
  EXPECT_EQ(r.rows, (Rows{{I(1), T("a"), I(10), I(1), T("x")},
                          {I(3), T("a"), I(30), I(3), T("y")},
                          {I(3), T("a"), I(30), I(3), T("z")}}));
  auto l = t.run("SELECT x.id, y.label FROM t x LEFT JOIN u AS y ON x.id = y.tid WHERE x.id < 3");
  EXPECT_EQ(l.rows, (Rows{{I(1), T("x")}, {I(2), Value::Null()}}));
  EXPECT_EQ(t.fail("SELECT * FROM t JOIN nope ON t.id = nope.a"),
            "Not found: Table 'nope' not found");
}

TEST_F(SelectFixture, GroupingHavingAndEmptyTables) {
  auto r =
      t.run("SELECT g, COUNT(*), SUM(n), MIN(n), MAX(n) FROM t GROUP BY g HAVING COUNT(*) > 1");
  EXPECT_EQ(r.rows,
            (Rows{{T("a"), B(3), B(100), I(10), I(60)}, {T("b"), B(2), B(70), I(20), I(50)}}));
  t.run("CREATE TABLE e (a INTEGER)");
  auto c = t.run("SELECT COUNT(*) FROM e");
  EXPECT_EQ(c.columns, (Names{"count"}));
  EXPECT_EQ(c.rows, (Rows{{B(0)}}));
  auto g = t.run("SELECT a, COUNT(*) FROM e GROUP BY a");
  EXPECT_TRUE(g.columns.empty());
  EXPECT_TRUE(g.rows.empty());
}

TEST_F(SelectFixture, DistinctKeepsFirstOccurrence) {
  EXPECT_EQ(t.run("SELECT DISTINCT g FROM t").rows, (Rows{{T("a")}, {T("b")}, {T("c")}}));
}

TEST_F(SelectFixture, OrderByKeysOffsetAndLimit) {
  EXPECT_EQ(t.run("SELECT id FROM t ORDER BY g DESC, n").rows,
            (Rows{{I(4)}, {I(2)}, {I(5)}, {I(1)}, {I(3)}, {I(6)}}));
  // A column outside the select list, taken from the source row.
  EXPECT_EQ(t.run("SELECT g FROM t ORDER BY n DESC LIMIT 2").rows, (Rows{{T("a")}, {T("b")}}));
  EXPECT_EQ(t.run("SELECT id FROM t LIMIT 2 OFFSET 5").rows, (Rows{{I(6)}}));
  EXPECT_TRUE(t.run("SELECT id FROM t LIMIT 2 OFFSET 10").rows.empty());
  EXPECT_EQ(t.run("SELECT id FROM t WHERE n > 10 ORDER BY id OFFSET 3").rows, (Rows{{I(6)}}));
  EXPECT_EQ(t.fail("SELECT id FROM t ORDER BY zzz"), "Not found: Column 'zzz' not found");
}

TEST_F(SelectFixture, GroupedAndDistinctOrderByUseTheOutputRowThenTheGroup) {
  // By alias and by an aggregate: keys belong to each group, not to the
  // r-th source row.
  EXPECT_EQ(t.run("SELECT g, SUM(n) AS total FROM t GROUP BY g ORDER BY total DESC").rows,
            (Rows{{T("a"), B(100)}, {T("b"), B(70)}, {T("c"), B(0)}}));
  EXPECT_EQ(t.run("SELECT g FROM t GROUP BY g ORDER BY COUNT(*), g DESC").rows,
            (Rows{{T("c")}, {T("b")}, {T("a")}}));
  // A column outside the select list comes from the group's first row.
  EXPECT_EQ(t.run("SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY id DESC").rows,
            (Rows{{T("c"), B(1)}, {T("b"), B(2)}, {T("a"), B(3)}}));
  EXPECT_EQ(t.run("SELECT DISTINCT g FROM t ORDER BY g DESC").rows,
            (Rows{{T("c")}, {T("b")}, {T("a")}}));
  EXPECT_EQ(t.run("SELECT DISTINCT g FROM t ORDER BY id DESC").rows,
            (Rows{{T("c")}, {T("b")}, {T("a")}}));
}

TEST_F(SelectFixture, WhereDropsNullAndFailuresEndTheStatement) {
  EXPECT_EQ(t.run("SELECT id FROM t WHERE n > 25").rows, (Rows{{I(3)}, {I(5)}, {I(6)}}));
  EXPECT_EQ(t.run("SELECT id FROM t WHERE n = NULL").rows.size(), 0u);
  EXPECT_EQ(t.fail("SELECT id FROM nope"), "Not found: Table 'nope' not found");
  EXPECT_EQ(t.fail("SELECT id FROM t WHERE g + 1 = 2"),
            "Type mismatch: Arithmetic requires numbers");
  EXPECT_EQ(t.fail("SELECT id FROM t WHERE id = $2", {B(1)}),
            "Semantic error: Missing parameter $2");
}

// LIMIT and OFFSET give the slice of the rows the query gives without them,
// whether the rows past them are built or not; a failure that every row
// would meet is still met when the slice is empty, and one that only a row
// past the slice meets still fails the statement.
TEST_F(SelectFixture, LimitAndOffsetGiveTheSliceOfTheWholeResult) {
  for (const char* items : {"*", "id, g", "t.n", "n + 1", "id, n * 2"}) {
    const Rows all = t.run(std::string("SELECT ") + items + " FROM t").rows;
    ASSERT_EQ(all.size(), 6u);
    for (uint64_t limit : {0, 1, 2, 6, 9})
      for (uint64_t offset : {0, 1, 5, 6, 8}) {
        SCOPED_TRACE(std::string(items) + " LIMIT " + std::to_string(limit) + " OFFSET " +
                     std::to_string(offset));
        const size_t b = std::min<size_t>(offset, all.size()),
                     e = std::min<size_t>(b + limit, all.size());
        const Rows want(all.begin() + std::ptrdiff_t(b), all.begin() + std::ptrdiff_t(e));
        EXPECT_EQ(t.run(std::string("SELECT ") + items + " FROM t LIMIT " + std::to_string(limit) +
                        " OFFSET " + std::to_string(offset))
                      .rows,
                  want);
      }
  }
  EXPECT_EQ(t.fail("SELECT nope FROM t LIMIT 0"), t.fail("SELECT nope FROM t"));
  EXPECT_EQ(t.fail("SELECT u.nope FROM t LIMIT 1 OFFSET 9"), t.fail("SELECT u.nope FROM t"));
  // Only the fifth row (n = 50) divides by zero.
  EXPECT_EQ(t.fail("SELECT 10 / (n - 50) FROM t LIMIT 1"), "Semantic error: Division by zero");
  EXPECT_EQ(t.fail("SELECT nope FROM t LIMIT 0"), "Not found: Column 'nope' not found");
}

TEST_F(SelectFixture, SecondaryIndexLookupReturnsRowsInRowOrder) {
  t.run("CREATE INDEX t_g ON t (g)");
  EXPECT_EQ(t.run("SELECT id FROM t WHERE g = 'a'").rows, (Rows{{I(1)}, {I(3)}, {I(6)}}));
  t.run("UPDATE t SET n = 0 WHERE id = 1");  // its new version moves to the end
  EXPECT_EQ(t.run("SELECT id FROM t WHERE g = 'a'").rows, (Rows{{I(3)}, {I(6)}, {I(1)}}));
  EXPECT_EQ(t.run("SELECT id FROM t WHERE 'b' = g AND n > 20").rows, (Rows{{I(5)}}));
}

// Plans are cached with each prepared text; an index dropped and created
// again under the same name on another column, directly or by ROLLBACK TO,
// must not leave a text looking up the old key. Counts through DELETE as
// well (it plans through the same cache).
TEST_F(SelectFixture, CachedPlansFollowIndexDefinitions) {
  const std::string by_g = "SELECT id FROM t WHERE g = $1";
  const std::string by_n = "SELECT id FROM t WHERE n = $1";
  t.run("CREATE INDEX ix ON t (n)");
  EXPECT_EQ(t.run(by_n, {I(20)}).rows, (Rows{{I(2)}}));
  EXPECT_EQ(t.run(by_g, {T("b")}).rows, (Rows{{I(2)}, {I(5)}}));
  t.run("DROP INDEX ix");
  t.run("CREATE INDEX ix ON t (g)");
  EXPECT_EQ(t.run(by_n, {I(20)}).rows, (Rows{{I(2)}}));
  EXPECT_EQ(t.run(by_g, {T("b")}).rows, (Rows{{I(2)}, {I(5)}}));

  t.run("BEGIN");
  t.run("SAVEPOINT s");
  t.run("DROP INDEX ix");
  t.run("CREATE INDEX ix ON t (n)");
  EXPECT_EQ(t.run(by_n, {I(50)}).rows, (Rows{{I(5)}}));
  t.run("ROLLBACK TO s");  // ix is on g again
  EXPECT_EQ(t.run(by_n, {I(50)}).rows, (Rows{{I(5)}}));
  EXPECT_EQ(t.run(by_g, {T("c")}).rows, (Rows{{I(4)}}));
  EXPECT_EQ(t.run("DELETE FROM t WHERE g = $1", {T("a")}).rows_affected, 3u);
  t.run("COMMIT");
  EXPECT_EQ(t.run("SELECT COUNT(*) FROM t").rows, (Rows{{B(3)}}));

  // A REAL key column makes the lookup scan (1 = 1.0 under `=`); the key
  // expressions are still evaluated first, so a missing parameter fails.
  t.run("CREATE TABLE f (x REAL PRIMARY KEY)");
  t.run("INSERT INTO f VALUES (1.0)");
  EXPECT_EQ(t.run("SELECT x FROM f WHERE x = $1", {I(1)}).rows.size(), 1u);
  EXPECT_EQ(t.run("SELECT x FROM f WHERE x = $1", {I(1)}).rows.size(), 1u);
  t.run("DELETE FROM f");
  EXPECT_EQ(t.fail("SELECT x FROM f WHERE x = $2", {I(1)}), "Semantic error: Missing parameter $2");
}

// A WHERE clause made only of the index's equalities is not evaluated again
// for the index's candidates when their values match the key's kinds. Each
// case runs as given and with " AND 1 = 1" appended (which keeps the index
// lookup but evaluates the clause on every candidate); the rows, and the
// counts of a DELETE of the same key inside a rolled-back transaction, must
// agree, and equal the expected count.
TEST(ExactKeyLookup, AgreesWithEvaluatingTheWhereClause) {
  TestDb t;
  t.run("CREATE TABLE i (k INTEGER PRIMARY KEY, v TEXT)");
  t.run("INSERT INTO i VALUES (1, 'one'), (2, 'two')");
  t.run("CREATE TABLE s (a TEXT NOT NULL, b BIGINT NOT NULL, v TEXT, PRIMARY KEY (a, b))");
  t.run("INSERT INTO s VALUES ('x', 1, 'x1'), ('x', 2, 'x2'), ('y', 1, 'y1')");
  t.run("CREATE TABLE d (x DATE PRIMARY KEY, v TEXT)");
  t.run("INSERT INTO d VALUES ('2024-01-01', 'new year')");
  t.run("CREATE TABLE bl (x BLOB PRIMARY KEY, v TEXT)");
  t.run("INSERT INTO bl VALUES ($1, 'bytes')", {Value::Blob({1, 2, 3})});
  t.run("CREATE TABLE bo (x BOOLEAN PRIMARY KEY, v TEXT)");
  t.run("INSERT INTO bo VALUES (TRUE, 'yes')");
  const TableSchema* dt = t.state().table("d");
  ASSERT_EQ(dt->rows.size(), 1u);
  const ValueKind date_kind = dt->rows[0].values[0].kind();

  struct Case {
    const char* table;
    const char* where;
    std::vector<Value> params;
    size_t rows;
  } cases[] = {
      {"i", "k = $1", {I(2)}, 1},
      {"i", "k = $1", {B(2)}, 1},
      {"i", "$1 = k", {Value::SmallInt(1)}, 1},
      {"i", "k = $1", {Value::Timestamp(1)}, 1},
      {"i", "k = $1", {T("1")}, 0},
      {"i", "k = $1", {Value::Double(2.0)}, 1},
      {"i", "k = $1", {Value::Null()}, 0},
      {"i", "k = $1", {Value::Boolean(true)}, 0},
      {"i", "k = 2", {}, 1},
      {"i", "i.k = $1", {I(1)}, 1},
      {"i", "k = $1 AND k = $2", {I(1), I(2)}, 0},
      {"s", "a = $1 AND b = $2", {T("x"), B(2)}, 1},
      {"s", "b = $2 AND a = $1", {T("y"), I(1)}, 1},
      {"s", "a = $1 AND b = $2", {T("y"), B(2)}, 0},
      {"d", "x = $1", {T("2024-01-01")}, date_kind == ValueKind::Text ? 1u : 0u},
      {"d", "x = $1", {Value::Date("2024-01-01")}, date_kind == ValueKind::Date ? 1u : 0u},
      {"bl", "x = $1", {Value::Blob({1, 2, 3})}, 1},
      {"bl", "x = $1", {Value::Blob({1, 2})}, 0},
      {"bo", "x = $1", {Value::Boolean(true)}, 1},
      {"bo", "x = $1", {I(1)}, 0},
  };
  for (const auto& c : cases) {
    const std::string where = c.where;
    const std::string what = std::string(c.table) + " WHERE " + where;
    const std::string sel = "SELECT v FROM " + std::string(c.table) + " WHERE ";
    auto exact = t.run(sel + where, c.params);
    auto checked = t.run(sel + where + " AND 1 = 1", c.params);
    EXPECT_EQ(exact.rows, checked.rows) << what;
    EXPECT_EQ(exact.rows.size(), c.rows) << what;
    t.run("BEGIN");
    auto del = t.run("DELETE FROM " + std::string(c.table) + " WHERE " + where, c.params);
    t.run("ROLLBACK");
    t.run("BEGIN");
    auto del_checked =
        t.run("DELETE FROM " + std::string(c.table) + " WHERE " + where + " AND 1 = 1", c.params);
    t.run("ROLLBACK");
    EXPECT_EQ(del.rows_affected, del_checked.rows_affected) << what;
    EXPECT_EQ(del.rows_affected, c.rows) << what;
  }
}

}  // namespace
}  // namespace db_engine
