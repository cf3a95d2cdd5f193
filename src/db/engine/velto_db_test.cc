/*
 * Runs SQL on fresh TestDb databases and compares results, error texts, log records and engine
 * state with exact expectations. Log records include transaction ids, and outside a transaction
 * even a SELECT uses one up, so a statement added to a test shifts the ids expected after it.
 * Tests interested in the end of the log count its records first and drop that many later, which
 * works only while no checkpoint cuts the log in between.
 */
#include "db/engine/velto_db.h"

#include <gtest/gtest.h>

#include "db/engine/test_db.h"

namespace db_engine {
namespace {

using testing::TestDb;
using Lines = std::vector<std::string>;

// Gives -1 when the result has no rows, so that case cannot pass for an empty table, whose
// COUNT(*) row holds 0. The table name is pasted into the SQL unquoted.
int64_t count_rows(TestDb& t, const std::string& table) {
  auto r = t.run("SELECT COUNT(*) FROM " + table);
  return r.rows.empty() ? -1 : r.rows[0][0].as_big_int();
}

// Each case gets its own database, so a transaction left open by one setup cannot reach the next.
// Besides the message, the refused statement must leave the transaction open or closed as it was.
// In the last case RELEASE a cuts the savepoint list back to the position of a, which drops the
// later b as well.
TEST(TransactionControl, MisuseIsReportedWithItsText) {
  struct Case {
    std::vector<std::string> setup;
    std::string sql;
    std::string error;
  } cases[] = {
      {{"BEGIN"}, "BEGIN", "Transaction conflict: Nested BEGIN not supported; use SAVEPOINT"},
      {{}, "COMMIT", "Transaction conflict: No active transaction to COMMIT"},
      {{}, "ROLLBACK", "Transaction conflict: No active transaction to ROLLBACK"},
      {{}, "SAVEPOINT s", "Transaction conflict: SAVEPOINT requires active transaction"},
      {{"BEGIN"}, "RELEASE s", "Not found: Savepoint 's' not found"},
      {{"BEGIN"}, "ROLLBACK TO s", "Not found: Savepoint 's' not found"},
      {{"BEGIN", "SAVEPOINT s", "RELEASE s"},
       "ROLLBACK TO s",
       "Not found: Savepoint 's' not found"},
      {{"BEGIN", "SAVEPOINT a", "SAVEPOINT b", "RELEASE a"},
       "RELEASE b",
       "Not found: Savepoint 'b' not found"},
  };
  for (const auto& c : cases) {
    TestDb t;
    for (const auto& s : c.setup) t.run(s);
    bool was_open = t.db->in_transaction();
    EXPECT_EQ(t.fail(c.sql), c.error) << c.sql;
    EXPECT_EQ(t.db->in_transaction(), was_open) << c.sql;
  }
}

// CREATE takes id 2, the SELECT takes 3 but logs nothing, and INSERT and DELETE take 4 and 5;
// hence the gap in the expected ids. Whether a text is logged depends on is_mutating, not on the
// number of rows it changed.
TEST(Logging, AutocommitStatementWritesBeginSqlCommit) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)");
  t.run("SELECT * FROM t");
  t.run("INSERT INTO t VALUES ($1, $2)", {Value::BigInt(1), Value::Text("x")});
  t.run("DELETE FROM t WHERE a = 99");  // changes nothing, still logged
  EXPECT_EQ(
      t.log_records(),
      (Lines{"Begin 2", "Sql 2 CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT) []", "Commit 2",
             "Begin 4", "Sql 4 INSERT INTO t VALUES ($1, $2) [{\"BigInt\":1},{\"Text\":\"x\"}]",
             "Commit 4", "Begin 5", "Sql 5 DELETE FROM t WHERE a = 99 []", "Commit 5"}));
}

// Begin 3 is written at BEGIN, while the statements wait in pending_wal until COMMIT. SAVEPOINT s
// notes a length of 1 there, and ROLLBACK TO s cuts the list back from 2 to 1, so the second
// INSERT never reaches the log.
TEST(Logging, ExplicitTransactionLogsAtCommitWithoutRolledBackSavepointWork) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER PRIMARY KEY)");
  size_t before = t.log_records().size();
  t.run("BEGIN");
  t.run("INSERT INTO t VALUES (1)");
  t.run("SAVEPOINT s");
  t.run("INSERT INTO t VALUES (2)");
  t.run("ROLLBACK TO s");
  t.run("COMMIT");
  Lines recs = t.log_records();
  recs.erase(recs.begin(), recs.begin() + before);
  EXPECT_EQ(recs, (Lines{"Begin 3", "Sql 3 INSERT INTO t VALUES (1) []", "Commit 3"}));
  auto r = t.run("SELECT a FROM t");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], Value::Integer(1));
}

// BEGIN takes id 2 and its record is already in the log when ROLLBACK comes. Of the two held
// statements only CREATE TABLE is marked as a definition, so it alone is logged again under the
// new id 3.
TEST(Logging, RollbackWritesNoSqlButKeepsDefinitionsDurable) {
  TestDb t;
  t.run("BEGIN");
  t.run("CREATE TABLE x (a INTEGER)");
  t.run("INSERT INTO x VALUES (1)");
  t.run("ROLLBACK");
  // The table stays (definitions are not versioned), its row does not; the
  // definition is logged as a transaction of its own so a restart keeps it.
  EXPECT_EQ(count_rows(t, "x"), 0);
  EXPECT_EQ(t.log_records(), (Lines{"Begin 2", "Rollback 2", "Begin 3",
                                    "Sql 3 CREATE TABLE x (a INTEGER) []", "Commit 3"}));
}

// The SELECT uses id 3 and the two good INSERTs 4 and 5; the fourth statement fails and is undone,
// but the earlier ones were committed on their own and stay. Statements cut from a longer text are
// logged in a rewritten form, with each ? numbered across the whole text. The second INSERT
// therefore says $2 and needs the full parameter list, so every record carries both values.
TEST(Logging, SeveralStatementsAreLoggedOneByOneAndOnlyWhenTheySucceed) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)");
  size_t before = t.log_records().size();
  EXPECT_EQ(t.fail("SELECT * FROM t; INSERT INTO t VALUES (?, 'a'); INSERT INTO t VALUES (?, 'b');"
                   " INSERT INTO t VALUES (1, 'dup')",
                   {Value::BigInt(1), Value::BigInt(2)}),
            "Constraint violation: Unique index '__pk_t' violation");
  Lines recs = t.log_records();
  recs.erase(recs.begin(), recs.begin() + before);
  const std::string p = "[{\"BigInt\":1},{\"BigInt\":2}]";
  EXPECT_EQ(recs,
            (Lines{"Begin 4", "Sql 4 INSERT INTO \"t\" VALUES ( $1 , 'a' ) " + p, "Commit 4",
                   "Begin 5", "Sql 5 INSERT INTO \"t\" VALUES ( $2 , 'b' ) " + p, "Commit 5"}));
  EXPECT_EQ(count_rows(t, "t"), 2);

  // Running the logged texts with their parameters on a fresh database, as
  // replay does, reproduces the table.
  TestDb replay;
  replay.run("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)");
  replay.run("INSERT INTO \"t\" VALUES ( $1 , 'a' )", {Value::BigInt(1), Value::BigInt(2)});
  replay.run("INSERT INTO \"t\" VALUES ( $2 , 'b' )", {Value::BigInt(1), Value::BigInt(2)});
  // Without ORDER BY this also expects both databases to return the rows in the same order.
  EXPECT_EQ(replay.run("SELECT * FROM t").rows, t.run("SELECT * FROM t").rows);
}

// Two autocommitted statements give 2 x 3 = 6 records, with the Sql records at positions 1 and 4.
// The second text keeps its two leading spaces and its trailing one; the other spaces around it
// belong to the record's format.
TEST(Logging, SingleStatementTextIsLoggedVerbatim) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER);");
  t.run("  insert into t values (1) ; ");
  Lines recs = t.log_records();
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[1], "Sql 2 CREATE TABLE t (a INTEGER); []");
  EXPECT_EQ(recs[4], "Sql 3   insert into t values (1) ;  []");
}

// The failing INSERT adds keys 2 and 3 before key 1 collides. data_statement noted the length of
// the undo list before running it and goes back to that mark, so row 1, from the earlier
// statement, survives and the transaction can go on to commit. The failed text is never held, so
// it is missing from the log.
TEST(Transactions, FailedStatementInsideTransactionLeavesNothingBehind) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL)");
  t.run("CREATE INDEX t_b ON t (b)");
  size_t before = t.log_records().size();
  t.run("BEGIN");
  t.run("INSERT INTO t VALUES (1, 'one')");
  EXPECT_EQ(t.fail("INSERT INTO t VALUES (2, 'two'), (3, 'three'), (1, 'again')"),
            "Constraint violation: Unique index '__pk_t' violation");
  EXPECT_EQ(count_rows(t, "t"), 1);
  EXPECT_TRUE(t.db->in_transaction());
  // Keys 2 and 3 left both indexes with the rows.
  t.run("INSERT INTO t VALUES (2, 'two')");
  EXPECT_EQ(t.run("SELECT a FROM t WHERE b = 'three'").rows.size(), 0u);
  t.run("COMMIT");
  Lines recs = t.log_records();
  recs.erase(recs.begin(), recs.begin() + before);
  EXPECT_EQ(recs, (Lines{"Begin 4", "Sql 4 INSERT INTO t VALUES (1, 'one') []",
                         "Sql 4 INSERT INTO t VALUES (2, 'two') []", "Commit 4"}));
}

// Repeating keys 1 and 2 afterwards shows that the failed statement left no index entries for
// them. The failed statement must also end its own transaction, or its id would remain in active.
TEST(Transactions, FailedAutocommitStatementIsUndone) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER PRIMARY KEY)");
  EXPECT_EQ(t.fail("INSERT INTO t VALUES (1), (2), (1)"),
            "Constraint violation: Unique index '__pk_t' violation");
  EXPECT_EQ(count_rows(t, "t"), 0);
  t.run("INSERT INTO t VALUES (1), (2)");
  EXPECT_EQ(count_rows(t, "t"), 2);
  EXPECT_TRUE(t.state().txn_manager.active.empty());
}

TEST(Savepoints, RollbackToRestoresRowsDefinitionsAndCanRepeat) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER PRIMARY KEY)");
  t.run("INSERT INTO t VALUES (1)");
  t.run("BEGIN");
  t.run("INSERT INTO t VALUES (2)");
  t.run("SAVEPOINT s");
  t.run("INSERT INTO t VALUES (3)");
  t.run("DELETE FROM t WHERE a = 1");
  t.run("CREATE TABLE u (x INTEGER)");
  t.run("ROLLBACK TO s");
  EXPECT_EQ(t.run("SELECT a FROM t ORDER BY a").rows,
            (std::vector<Row>{{Value::Integer(1)}, {Value::Integer(2)}}));
  // Returning to a savepoint puts back the catalog copied when it was set, so u is gone. A full
  // ROLLBACK differs: it keeps definitions.
  EXPECT_EQ(t.fail("SELECT * FROM u"), "Not found: Table 'u' not found");
  // Index entries came back with the rows: 1 is taken, 3 is free.
  EXPECT_EQ(t.fail("INSERT INTO t VALUES (1)"),
            "Constraint violation: Unique index '__pk_t' violation");
  t.run("INSERT INTO t VALUES (3)");
  // The savepoint stays in the list after a rollback to it, so the same name can be used again.
  t.run("ROLLBACK TO s");
  EXPECT_EQ(count_rows(t, "t"), 2);
  t.run("SAVEPOINT inner");
  t.run("INSERT INTO t VALUES (4)");
  // Releasing drops only the savepoint's entry, not the undo records or held statements gathered
  // since, which still belong to the transaction and to s.
  t.run("RELEASE inner");
  t.run("ROLLBACK TO s");  // the released savepoint's work goes too
  EXPECT_EQ(count_rows(t, "t"), 2);
  t.run("COMMIT");
  EXPECT_EQ(count_rows(t, "t"), 2);
  EXPECT_EQ(t.run("SELECT a FROM t WHERE a = 2").rows.size(), 1u);
}

TEST(Savepoints, FullRollbackAfterSavepointsUndoesEverything) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER)");
  t.run("INSERT INTO t VALUES (1, 10), (2, 20)");
  t.run("BEGIN");
  t.run("UPDATE t SET b = b + 1");
  t.run("SAVEPOINT s");
  t.run("DELETE FROM t WHERE a = 1");
  t.run("INSERT INTO t VALUES (5, 50)");
  t.run("ROLLBACK");
  EXPECT_EQ(t.run("SELECT a, b FROM t ORDER BY a").rows,
            (std::vector<Row>{{Value::Integer(1), Value::Integer(10)},
                              {Value::Integer(2), Value::Integer(20)}}));
  // Looks past what a SELECT shows: the table's own storage must hold two entries again, with
  // nothing left from the update or the inserted row 5.
  EXPECT_EQ(t.state().table("t")->rows.size(), 2u);
}

// CREATE TABLE takes one cache entry, so 1023 of the SELECTs fit and the last, a = 1023, already
// finds the cache full. The INSERT text is parsed anew both times. The SELECT for a = 7 was cached
// while the table was empty and must still find the row added later. The 1024 here has to follow
// PREPARED_CACHE_CAPACITY.
TEST(PreparedCache, FullCacheStillExecutesButDoesNotGrow) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER)");
  for (int i = 0; i < 1024; ++i) t.run("SELECT a FROM t WHERE a = " + std::to_string(i));
  EXPECT_EQ(t.state().prepared.size(), 1024u);
  t.run("INSERT INTO t VALUES (7)");
  EXPECT_EQ(t.state().prepared.size(), 1024u);
  EXPECT_EQ(t.run("SELECT a FROM t WHERE a = 7").rows.size(), 1u);
  EXPECT_EQ(t.run("INSERT INTO t VALUES (7)").rows_affected, 1u);
  EXPECT_EQ(count_rows(t, "t"), 2);
}

TEST(Execute, SeveralStatementsReturnTheLastResult) {
  TestDb t;
  auto r =
      t.run("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'x'); SELECT b FROM t");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"b"}));
  EXPECT_EQ(r.rows, (std::vector<Row>{{Value::Text("x")}}));
  // Transaction control resets the result to an empty QueryResult.
  auto empty = t.run("BEGIN");
  EXPECT_TRUE(empty.columns.empty() && empty.rows.empty() && empty.rows_affected == 0);
}

// IF NOT EXISTS on every statement is what lets the script run a second time. The primary keys
// span one, two or three columns.
const char* kSessionSchema = R"(
CREATE TABLE IF NOT EXISTS accounts (id TEXT PRIMARY KEY, account_identifier TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS device_state (account_id TEXT PRIMARY KEY, device_id TEXT NOT NULL,
  registration_id INTEGER NOT NULL, encrypted_noise_key BLOB NOT NULL,
  encrypted_identity_key BLOB NOT NULL, version INTEGER NOT NULL, updated_at BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS signal_sessions (account_id TEXT NOT NULL, peer_id TEXT NOT NULL,
  encrypted_session BLOB NOT NULL, version INTEGER NOT NULL, updated_at BIGINT NOT NULL,
  PRIMARY KEY (account_id, peer_id));
CREATE TABLE IF NOT EXISTS identity_keys (account_id TEXT NOT NULL, identity_id TEXT NOT NULL,
  encrypted_key BLOB NOT NULL, updated_at BIGINT NOT NULL, PRIMARY KEY (account_id, identity_id));
CREATE TABLE IF NOT EXISTS prekeys (account_id TEXT NOT NULL, key_id INTEGER NOT NULL,
  encrypted_key BLOB NOT NULL, uploaded BOOLEAN NOT NULL, updated_at BIGINT NOT NULL,
  PRIMARY KEY (account_id, key_id));
CREATE TABLE IF NOT EXISTS sender_keys (account_id TEXT NOT NULL, group_id TEXT NOT NULL,
  sender_id TEXT NOT NULL, encrypted_key BLOB NOT NULL, updated_at BIGINT NOT NULL,
  PRIMARY KEY (account_id, group_id, sender_id));
CREATE TABLE IF NOT EXISTS app_state (account_id TEXT NOT NULL, collection TEXT NOT NULL,
  state_key TEXT NOT NULL, encrypted_value BLOB NOT NULL, version BIGINT NOT NULL,
  updated_at BIGINT NOT NULL, PRIMARY KEY (account_id, collection, state_key));
CREATE TABLE IF NOT EXISTS app_state_versions (account_id TEXT NOT NULL, collection TEXT NOT NULL,
  version BIGINT NOT NULL, updated_at BIGINT NOT NULL, PRIMARY KEY (account_id, collection));
CREATE TABLE IF NOT EXISTS retry_state (account_id TEXT NOT NULL, retry_id TEXT NOT NULL,
  encrypted_payload BLOB NOT NULL, expires_at BIGINT NOT NULL, PRIMARY KEY (account_id, retry_id));
CREATE INDEX IF NOT EXISTS idx_signal_account ON signal_sessions (account_id);
CREATE INDEX IF NOT EXISTS idx_prekeys_account ON prekeys (account_id);
CREATE INDEX IF NOT EXISTS idx_appstate_account ON app_state (account_id, collection);
)";

TEST(Execute, SessionSchemaRunsTwiceWithoutChange) {
  TestDb t;
  t.run(kSessionSchema);
  EXPECT_EQ(t.state().catalog.tables.size(), 9u);
  EXPECT_EQ(t.state().catalog.indexes.size(), 12u);  // nine primary keys, three more
  t.run("INSERT INTO prekeys VALUES ($1, $2, $3, $4, $5)",
        {Value::Text("acc"), Value::Integer(7), Value::Blob({1, 2}), Value::Boolean(true),
         Value::BigInt(5)});
  t.run(kSessionSchema);
  EXPECT_EQ(t.state().catalog.tables.size(), 9u);
  EXPECT_EQ(t.state().catalog.indexes.size(), 12u);
  auto r = t.run("SELECT key_id FROM prekeys WHERE account_id = $1", {Value::Text("acc")});
  EXPECT_EQ(r.rows, (std::vector<Row>{{Value::Integer(7)}}));
  // The index must still hold the key ('acc', 7) after the second run; had it been rebuilt empty,
  // this duplicate would be accepted.
  EXPECT_EQ(t.fail("INSERT INTO prekeys VALUES ('acc', 7, X'00', TRUE, 1)"),
            "Constraint violation: Unique index '__pk_prekeys' violation");
}

// A read by key against the SELECT it stands for, in every state a row can
// be in: committed, deleted or replaced inside the open transaction, rolled
// back, never there.
TEST(ReadByKey, AgreesWithTheSelectByKeyInAndOutOfTransactions) {
  TestDb t;
  t.run("CREATE TABLE t (a TEXT, b INTEGER, v BLOB, PRIMARY KEY (a, b))");
  t.run("INSERT INTO t VALUES ('x', 1, x'01'), ('x', 2, x'02'), ('y', 1, x'03')");
  // The values passed to the callback are valid only during the call, so they are copied into a
  // Row.
  auto by_key = [&](const std::string& a, int32_t b) {
    std::vector<Row> rows;
    std::vector<Value> key{Value::Text(a), Value::Integer(b)};
    auto r = t.db->read_by_key(
        "t", key, [&](std::span<const Value> v) { rows.emplace_back(v.begin(), v.end()); });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    // The returned flag must be true exactly when the callback ran; r.ok() comes first because a
    // failed result has no value to read.
    EXPECT_EQ(r.ok() && *r, !rows.empty());
    return rows;
  };
  auto by_select = [&](const std::string& a, int32_t b) {
    return t.run("SELECT * FROM t WHERE a = $1 AND b = $2", {Value::Text(a), Value::Integer(b)})
        .rows;
  };
  auto agree = [&](const char* when) {
    // Inside the transaction these keys are, in order, deleted, untouched, deleted and inserted
    // again, newly inserted, and never present.
    for (const auto& [a, b] : std::vector<std::pair<std::string, int32_t>>{
             {"x", 1}, {"x", 2}, {"y", 1}, {"y", 2}, {"z", 1}})
      EXPECT_EQ(by_key(a, b), by_select(a, b)) << when << ": " << a << "," << b;
  };
  agree("committed");
  // Checks one row against literal values, since agreement alone would also hold if both reads
  // found nothing.
  EXPECT_EQ(by_key("x", 2),
            (std::vector<Row>{{Value::Text("x"), Value::Integer(2), Value::Blob(base::Bytes{2})}}));
  t.run("BEGIN");
  t.run("DELETE FROM t WHERE a = 'x' AND b = 1");
  t.run("DELETE FROM t WHERE a = 'y' AND b = 1");
  t.run("INSERT INTO t VALUES ('y', 1, x'33'), ('y', 2, x'04')");
  agree("inside the transaction");
  EXPECT_TRUE(by_key("x", 1).empty());
  t.run("ROLLBACK");
  agree("after the rollback");
  EXPECT_EQ(by_key("y", 1).size(), 1u);
  EXPECT_TRUE(by_key("y", 2).empty());
}

// The column count in the message is the number of key values passed, so table n, which has no
// primary key, is reported with 1.
TEST(ReadByKey, RefusesWhatNoPrimaryKeyLookupCanAnswer) {
  TestDb t;
  t.run("CREATE TABLE t (a TEXT PRIMARY KEY, r DOUBLE)");
  t.run("CREATE TABLE n (a TEXT)");
  struct Case {
    std::string table;
    std::vector<Value> key;
    std::string error;
  } cases[] = {
      {"missing", {Value::Text("a")}, "Not found: Table 'missing' not found"},
      {"n", {Value::Text("a")}, "Semantic error: Table 'n' has no primary key of 1 columns"},
      {"t",
       {Value::Text("a"), Value::Text("b")},
       "Semantic error: Table 't' has no primary key of 2 columns"},
      {"t",
       {Value::Double(1.0)},
       "Type mismatch: A key read takes Boolean, integer, Text or Blob values, not Double"},
  };
  for (const auto& c : cases) {
    auto r = t.db->read_by_key(c.table, c.key, [](std::span<const Value>) {});
    // Stops the test here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r.ok()) << c.table;
    EXPECT_EQ(r.error().to_string(), c.error) << c.table;
  }
}

}  // namespace
}  // namespace db_engine
