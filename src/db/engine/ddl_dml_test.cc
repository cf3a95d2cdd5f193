// DDL and DML statements: their errors and constraints, case by case.
#include <gtest/gtest.h>

#include "db/engine/test_db.h"

namespace db_engine {
namespace {

using testing::TestDb;

// One statement and the outcome expected of it: setup runs first, in order, and the error is
// compared as the whole text, so rewording a message in the engine breaks the case that quotes it.
struct ErrorCase {
  std::vector<std::string> setup;
  std::string sql;
  std::string error;  // "ok" for success
};

// Each case gets its own database, so cases can reuse the names t, p and i without seeing each
// other's tables. A mismatch prints the statement and the loop goes on, so one run reports every
// failing case.
void run_cases(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    TestDb t;
    for (const auto& s : c.setup) t.run(s);
    EXPECT_EQ(t.fail(c.sql), c.error) << c.sql;
  }
}

// The key is declared on the column, which both creates the unique index __pk_t and makes a NULL
// in a an error. A key declared as a table constraint creates the index only; the INSERT cases
// rely on that difference.
const std::string kT = "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)";

// IF NOT EXISTS looks at the name alone: a table t with other columns, or an index i on a table
// that does not exist, still gives "ok" when the name is taken. NULLs count as equal keys, so two
// of them are enough to refuse a unique index. The index behind a primary key can be dropped like
// any other.
TEST(Ddl, ErrorsAndIfClauses) {
  run_cases({
      {{kT}, kT, "Constraint violation: Table 't' already exists"},
      {{kT}, "CREATE TABLE IF NOT EXISTS t (z INTEGER)", "ok"},
      {{}, "DROP TABLE t", "Not found: Table 't' does not exist"},
      {{}, "DROP TABLE IF EXISTS t", "ok"},
      {{}, "ALTER TABLE t ADD COLUMN c INTEGER", "Not found: Table 't' not found"},
      {{kT}, "ALTER TABLE t DROP COLUMN z", "Not found: Column 'z' not found"},
      {{kT},
       "ALTER TABLE t DROP COLUMN a",
       "Constraint violation: Cannot drop column 'a': it is part of the primary key"},
      {{kT, "CREATE INDEX t_b ON t (b)"},
       "ALTER TABLE t DROP COLUMN b",
       "Constraint violation: Cannot drop column 'b': index 't_b' uses it"},
      {{kT}, "ALTER TABLE t DROP COLUMN b", "ok"},
      {{kT, "CREATE INDEX i ON t (b)"},
       "CREATE INDEX i ON t (a)",
       "Constraint violation: Index 'i' already exists"},
      {{kT, "CREATE INDEX i ON t (b)"}, "CREATE INDEX IF NOT EXISTS i ON nope (a)", "ok"},
      {{}, "CREATE INDEX i ON t (a)", "Not found: Table 't' not found"},
      {{kT}, "CREATE INDEX i ON t (b, z)", "Not found: Column 'z' not found"},
      {{kT, "INSERT INTO t VALUES (1, 'x'), (2, 'x')"},
       "CREATE UNIQUE INDEX i ON t (b)",
       "Constraint violation: Unique index 'i' violation"},
      {{kT, "INSERT INTO t VALUES (1, NULL), (2, NULL)"},
       "CREATE UNIQUE INDEX i ON t (b)",
       "Constraint violation: Unique index 'i' violation"},
      {{}, "DROP INDEX i", "Not found: Index 'i' not found"},
      {{}, "DROP INDEX IF EXISTS i", "ok"},
      {{kT}, "DROP INDEX __pk_t", "ok"},
  });
}

TEST(Ddl, PrimaryKeyIndexesAndDropTable) {
  TestDb t;
  t.run(kT);
  t.run("CREATE TABLE u (a INTEGER, b TEXT, PRIMARY KEY (a, b))");
  t.run("CREATE TABLE v (a INTEGER)");
  // A reference into the live catalog, not a copy: the checks below see the map as it stands after
  // each later statement.
  const auto& idx = t.state().catalog.indexes;
  ASSERT_TRUE(idx.count("__pk_t"));
  EXPECT_EQ(idx.at("__pk_t")->columns, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(idx.at("__pk_t")->unique);
  EXPECT_EQ(idx.at("__pk_u")->columns, (std::vector<std::string>{"a", "b"}));
  // Without a PRIMARY KEY no index is made, which is also what lets v take the value 1 twice
  // further down.
  EXPECT_FALSE(idx.count("__pk_v"));
  t.run("CREATE INDEX t_b ON t (b)");
  // The drop has to take both the index made for the key and the one made by CREATE INDEX, and
  // leave those of u alone.
  t.run("DROP TABLE t");
  EXPECT_FALSE(idx.count("__pk_t"));
  EXPECT_FALSE(idx.count("t_b"));
  EXPECT_TRUE(idx.count("__pk_u"));
  // A failed unique index leaves nothing behind.
  t.run("INSERT INTO v VALUES (1), (1)");
  EXPECT_NE(t.fail("CREATE UNIQUE INDEX v_a ON v (a)"), "ok");
  EXPECT_FALSE(idx.count("v_a"));
}

// A row written before ADD COLUMN must read as wide as the new definition. The repeated CREATE
// TABLE must neither add q nor empty the table.
TEST(Ddl, AddColumnFillsNullsAndIfNotExistsKeepsRows) {
  TestDb t;
  t.run(kT);
  t.run("INSERT INTO t VALUES (1, 'x')");
  t.run("ALTER TABLE t ADD COLUMN c INTEGER");
  t.run("CREATE TABLE IF NOT EXISTS t (q TEXT)");
  EXPECT_EQ(t.run("SELECT * FROM t").rows,
            (std::vector<Row>{{Value::Integer(1), Value::Text("x"), Value::Null()}}));
  // Dropping b moves c from position 2 to 1, in the column list and in the stored row alike: (1,
  // 'x', NULL) becomes (1, NULL). The query on a then checks that the key still finds the row.
  t.run("ALTER TABLE t DROP COLUMN b");
  auto r = t.run("SELECT * FROM t WHERE a = 1");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(r.rows, (std::vector<Row>{{Value::Integer(1), Value::Null()}}));
}

// Rules that are easy to break here: a key declared as a table constraint accepts one NULL and
// refuses the second through its index; a CHECK on NULL fails instead of passing; a NULL reference
// is not looked up; and a missing referenced table or column is reported by the INSERT, not by
// CREATE TABLE.
TEST(Insert, ErrorsAndConstraints) {
  // The referenced column needs no key or index of its own, because the check compares against the
  // visible rows of p.
  const std::string fk = "CREATE TABLE p (id BIGINT)";
  run_cases({
      {{}, "INSERT INTO t VALUES (1)", "Not found: Table 't' not found"},
      {{"CREATE TABLE t (a INTEGER, b TEXT, c TEXT)"},
       "INSERT INTO t VALUES (1, 'a')",
       "Semantic error: INSERT value count mismatch"},
      {{kT}, "INSERT INTO t (a, b) VALUES (1)", "Semantic error: INSERT column count mismatch"},
      {{kT}, "INSERT INTO t (a, z) VALUES (1, 2)", "Not found: Column 'z' not found"},
      {{kT}, "INSERT INTO t VALUES (NULL, 'x')", "Constraint violation: Column 'a' cannot be NULL"},
      {{kT}, "INSERT INTO t (b) VALUES ('x')", "Constraint violation: Column 'a' cannot be NULL"},
      {{"CREATE TABLE t (a INTEGER, PRIMARY KEY (a))"}, "INSERT INTO t VALUES (NULL)", "ok"},
      {{"CREATE TABLE t (a INTEGER, PRIMARY KEY (a))", "INSERT INTO t VALUES (NULL)"},
       "INSERT INTO t VALUES (NULL)",
       "Constraint violation: Unique index '__pk_t' violation"},
      {{kT, "INSERT INTO t VALUES (1, 'x')"},
       "INSERT INTO t VALUES (1, 'y')",
       "Constraint violation: Unique index '__pk_t' violation"},
      {{kT},
       "INSERT INTO t VALUES ('one', 'x')",
       "Type mismatch: Cannot convert Text(\"one\") to Integer"},
      {{"CREATE TABLE t (a SMALLINT)"},
       "INSERT INTO t VALUES (70000)",
       "Integer overflow: 70000 out of SMALLINT range"},
      {{"CREATE TABLE t (a INTEGER CHECK (a > 0))"},
       "INSERT INTO t VALUES (0)",
       "Constraint violation: CHECK failed on 'a'"},
      {{"CREATE TABLE t (a INTEGER CHECK (a > 0))"},
       "INSERT INTO t VALUES (NULL)",
       "Constraint violation: CHECK failed on 'a'"},
      {{"CREATE TABLE t (a INTEGER CHECK (a > 0))"}, "INSERT INTO t VALUES (1)", "ok"},
      {{"CREATE TABLE t (r BIGINT REFERENCES p (id))"},
       "INSERT INTO t VALUES (1)",
       "Constraint violation: Referenced table 'p' not found"},
      {{fk, "CREATE TABLE t (r BIGINT REFERENCES p (nope))"},
       "INSERT INTO t VALUES (1)",
       "Constraint violation: Referenced column 'nope' not found"},
      {{fk, "CREATE TABLE t (r BIGINT REFERENCES p (id))"},
       "INSERT INTO t VALUES (1)",
       "Constraint violation: Foreign key violation on p.id"},
      {{fk, "INSERT INTO p VALUES (1)", "CREATE TABLE t (r BIGINT REFERENCES p (id))"},
       "INSERT INTO t VALUES (1)",
       "ok"},
      {{fk, "CREATE TABLE t (r BIGINT REFERENCES p (id))"}, "INSERT INTO t VALUES (NULL)", "ok"},
      // Each side is converted to its own column's type; equality is kind-strict.
      {{fk, "INSERT INTO p VALUES (1)", "CREATE TABLE t (r INTEGER REFERENCES p (id))"},
       "INSERT INTO t VALUES (1)",
       "Constraint violation: Foreign key violation on p.id"},
  });
}

// A column left out of the list and an explicit NULL are treated alike: both take the DEFAULT.
// This happens before the NOT NULL test, so n may be given as NULL and still be stored as 0.
TEST(Insert, DefaultsReplaceNullsAndCountsRows) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER, n INTEGER NOT NULL DEFAULT 0, s TEXT DEFAULT 'd')");
  EXPECT_EQ(t.run("INSERT INTO t (a) VALUES (1), (2)").rows_affected, 2u);
  t.run("INSERT INTO t VALUES (3, NULL, NULL)");
  EXPECT_EQ(t.run("SELECT n, s FROM t").rows,
            (std::vector<Row>(3, Row{Value::Integer(0), Value::Text("d")})));
}

TEST(Insert, ColumnListsPlaceValuesByNameForEveryRow) {
  // Lists shorter and longer than the inline position buffer, in reverse
  // column order, over several rows: each row's values land by name.
  for (size_t n : {size_t(3), size_t(16), size_t(17), size_t(24)}) {
    SCOPED_TRACE(n);
    TestDb t;
    std::string create = "CREATE TABLE w (", list, row1, row2;
    // For n = 3 the list is "c2, c1, c0", row1 is "20, 10, 0" and row2 is "21, 11, 1". Every value
    // names its column (tens) and its row (units), so a misplaced one shows up. Sizes 16 and 17
    // sit on either side of the inline buffer's limit.
    for (size_t i = 0; i < n; ++i) {
      create += (i ? ", c" : "c") + std::to_string(i) + " INTEGER";
      const size_t col = n - 1 - i;
      list += (i ? ", c" : "c") + std::to_string(col);
      row1 += (i ? ", " : "") + std::to_string(col * 10);
      row2 += (i ? ", " : "") + std::to_string(col * 10 + 1);
    }
    t.run(create + ")");
    EXPECT_EQ(
        t.run("INSERT INTO w (" + list + ") VALUES (" + row1 + "), (" + row2 + ")").rows_affected,
        2u);
    // Expected in table order, the reverse of the order inserted: for n = 3, (0, 10, 20) and (1,
    // 11, 21). The second row also proves that the positions resolved for the first are reused
    // correctly.
    Row want1, want2;
    for (size_t c = 0; c < n; ++c) {
      want1.push_back(Value::Integer(int32_t(c * 10)));
      want2.push_back(Value::Integer(int32_t(c * 10 + 1)));
    }
    EXPECT_EQ(t.run("SELECT * FROM w").rows, (std::vector<Row>{want1, want2}));
  }
}

// The new version goes through the same NULL, CHECK, type and uniqueness rules as an inserted row.
// In the key case, row 1 leaves the index before its new version is added, but row 2 still holds
// key 2, so the statement is refused.
TEST(Update, ErrorsAndConstraintsOnNewVersions) {
  const std::string two = "INSERT INTO t VALUES (1, 'x'), (2, 'y')";
  run_cases({
      {{}, "UPDATE t SET a = 1", "Not found: Table 't' not found"},
      {{kT, two}, "UPDATE t SET z = 1", "Not found: Column 'z' not found"},
      {{kT}, "UPDATE t SET z = 1", "ok"},  // no row matched, nothing evaluated
      {{kT, two},
       "UPDATE t SET a = NULL WHERE a = 1",
       "Constraint violation: Column 'a' cannot be NULL"},
      {{"CREATE TABLE t (a INTEGER NOT NULL)", "INSERT INTO t VALUES (1)"},
       "UPDATE t SET a = NULL",
       "Constraint violation: Column 'a' cannot be NULL"},
      {{"CREATE TABLE t (a INTEGER CHECK (a > 0))", "INSERT INTO t VALUES (1)"},
       "UPDATE t SET a = a - 1",
       "Constraint violation: CHECK failed on 'a'"},
      {{kT, two},
       "UPDATE t SET a = 2 WHERE a = 1",
       "Constraint violation: Unique index '__pk_t' violation"},
      {{kT, two}, "UPDATE t SET a = 'q'", "Type mismatch: Cannot convert Text(\"q\") to Integer"},
  });
}

TEST(Update, AssignmentsReadTheOldRowAndFailuresUndoEverything) {
  TestDb t;
  t.run("CREATE TABLE t (k INTEGER PRIMARY KEY, a BIGINT, b BIGINT)");
  t.run("INSERT INTO t VALUES (1, 1, 0), (2, 5, 0)");
  // Both assignments read the old a: the row with a = 1 becomes a = 2, b = 1, and the one with a =
  // 5 becomes a = 6, b = 5. Had b read the new value, it would equal a.
  EXPECT_EQ(t.run("UPDATE t SET a = a + 1, b = a").rows_affected, 2u);
  EXPECT_EQ(t.run("SELECT a, b FROM t ORDER BY k").rows,
            (std::vector<Row>{{Value::BigInt(2), Value::BigInt(1)},
                              {Value::BigInt(6), Value::BigInt(5)}}));
  EXPECT_EQ(t.state().table("t")->rows.size(), 4u);  // old versions stay until pruned
  // Row 1 would be fine, row 2 collides: the whole statement is undone.
  EXPECT_NE(t.fail("UPDATE t SET k = k + 1 WHERE k = 1 OR k = 2 AND a = 0"), "ok");
  t.run("INSERT INTO t VALUES (3, 0, 0)");
  // By the time the collision with row 3 is found, the old version of row 2 is already marked
  // deleted and out of the index, so the undo has to restore both.
  EXPECT_EQ(t.fail("UPDATE t SET k = 3 WHERE k = 2"),
            "Constraint violation: Unique index '__pk_t' violation");
  EXPECT_EQ(t.run("SELECT k FROM t ORDER BY k").rows,
            (std::vector<Row>{{Value::Integer(1)}, {Value::Integer(2)}, {Value::Integer(3)}}));
  // The lookup by key shows that the index entry came back with the row, and a = 6 that the
  // earlier successful UPDATE was kept.
  EXPECT_EQ(t.run("SELECT a FROM t WHERE k = 2").rows, (std::vector<Row>{{Value::BigInt(6)}}));
}

// The counts cover only rows still visible: after 'y' is deleted, an unconditional DELETE reports
// 2, and repeating it reports 0. The NULL in b does not match a comparison, so row 3 survives
// until then.
TEST(Delete, MarksVisibleRowsAndCountsThem) {
  TestDb t;
  t.run(kT);
  EXPECT_EQ(t.fail("DELETE FROM nope"), "Not found: Table 'nope' not found");
  t.run("INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, NULL)");
  EXPECT_EQ(t.run("DELETE FROM t WHERE b = 'y'").rows_affected, 1u);
  EXPECT_EQ(t.run("DELETE FROM t WHERE b = 'zzz'").rows_affected, 0u);
  EXPECT_EQ(t.run("DELETE FROM t").rows_affected, 2u);
  EXPECT_EQ(t.run("DELETE FROM t").rows_affected, 0u);
  // Deleting only marks versions, so all three are still stored although none is visible.
  EXPECT_EQ(t.state().table("t")->rows.size(), 3u);
}

}  // namespace
}  // namespace db_engine
