/*
 * Checks the visibility rule on hand-built snapshots, then the manager's bookkeeping, then both
 * through SQL on an in-memory database. The SQL tests also look at the stored row versions
 * directly, because dead versions do not show in query results.
 */
#include "db/engine/transaction_manager.h"

#include <gtest/gtest.h>

#include "db/engine/test_db.h"

namespace db_engine {
namespace {

// The rule reads only the creator and deleter, so the row id and the empty values are fillers.
VersionedRow version(uint64_t created, std::optional<uint64_t> deleted = std::nullopt) {
  return VersionedRow{1, created, deleted, {}};
}

TEST(Visibility, RuleByCase) {
  // Reader 10 with max_committed 8, transaction 6 active when it began;
  // committed: 1, 3, 5, 7, 8, 12 (12 committed after the snapshot).
  Snapshot s{{6}, 10, 8};
  // This is the set as it stands at reading time, hence 12 is in it although the snapshot stops at
  // 8. Id 4 is below 8 and was not active, so only its absence here hides what it created.
  std::unordered_set<uint64_t> committed{1, 3, 5, 7, 8, 12};
  struct Case {
    uint64_t created;
    std::optional<uint64_t> deleted;
    bool visible;
    const char* why;
  } cases[] = {
      {10, std::nullopt, true, "own insert"},
      {10, 10, false, "own insert, own delete"},
      {3, 10, false, "committed row deleted by the reader"},
      {3, std::nullopt, true, "committed before the snapshot"},
      {6, std::nullopt, false, "creator active at snapshot time"},
      {12, std::nullopt, false, "committed after the snapshot"},
      {4, std::nullopt, false, "creator never committed (rolled back or cut off)"},
      {3, 12, true, "deleter committed after the snapshot"},
      {3, 6, true, "deleter active at snapshot time"},
      {3, 7, false, "deleter committed before the snapshot"},
      {3, 4, true, "deleter never committed and its mark was left"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(s.is_visible(version(c.created, c.deleted), committed), c.visible) << c.why;
}

TEST(TransactionManager, IdsSnapshotsAndCommitBookkeeping) {
  TransactionManager m;
  EXPECT_EQ(m.begin(), 2u);
  Snapshot at_begin = m.snapshot_for(2);
  EXPECT_TRUE(at_begin.active.empty());
  EXPECT_EQ(at_begin.max_committed, 1u);
  uint64_t b = m.begin();
  // The second transaction, id 3, began while 2 was open, so its snapshot lists 2 but not itself.
  EXPECT_EQ(m.snapshot_for(b).active, (std::vector<uint64_t>{2}));
  m.commit(2);
  EXPECT_EQ(m.max_committed, 2u);
  EXPECT_EQ(m.committed, (std::unordered_set<uint64_t>{1, 2}));
  // An active id keeps the snapshot of its begin; others get a fresh one.
  EXPECT_EQ(m.snapshot_for(b).max_committed, 1u);
  // Id 99 was never begun, so its snapshot is built from the present state: 2 has committed and b
  // is still open.
  EXPECT_EQ(m.snapshot_for(99).max_committed, 2u);
  EXPECT_EQ(m.snapshot_for(99).active, (std::vector<uint64_t>{b}));
  // The uncopied form gives the same snapshots: the active id's own (not
  // the scratch), a fresh one in the scratch for any other id.
  for (uint64_t id : {b, uint64_t(99)}) {
    SCOPED_TRACE(id);
    Snapshot scratch;
    const Snapshot& ref = m.snapshot_ref(id, scratch);
    const Snapshot copy = m.snapshot_for(id);
    EXPECT_EQ(ref.active, copy.active);
    EXPECT_EQ(ref.max_committed, copy.max_committed);
    EXPECT_EQ(ref.txn_id, copy.txn_id);
    EXPECT_EQ(&ref == &scratch, id == 99);
  }
  m.rollback(b);
  EXPECT_TRUE(m.active.empty());
  // A rolled back id leaves no mark of its own; being absent from `committed` is what keeps its
  // versions hidden from others.
  EXPECT_FALSE(m.is_committed(b));
}

using testing::TestDb;

TEST(Mvcc, UpdateCreatesNewVersionAndPruningKeepsOnlyTheLiveOne) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)");
  t.run("BEGIN");
  t.run("INSERT INTO t VALUES (1, 'x'), (2, 'y')");
  EXPECT_EQ(t.run("UPDATE t SET b = 'z'").rows_affected, 2u);
  t.run("COMMIT");
  const TableSchema* tb = t.state().table("t");
  // Two inserted versions plus a new one for each of the two updated rows; the old ones stay until
  // pruning.
  ASSERT_EQ(tb->rows.size(), 4u);
  EXPECT_NE(tb->rows[0].row_id, tb->rows[2].row_id);
  t.state().prune_dead_mvcc_rows();
  tb = t.state().table("t");
  ASSERT_EQ(tb->rows.size(), 2u);
  for (const auto& r : tb->rows) {
    // Survivors must now carry creator 1, since pruning cuts the committed set down to {1} and a
    // version with its old creator id would no longer be visible.
    EXPECT_EQ(r.created_txn, 1u);
    EXPECT_EQ(r.values[1], Value::Text("z"));
  }
  EXPECT_EQ(t.state().txn_manager.committed, (std::unordered_set<uint64_t>{1}));
  // Lookups still find the surviving versions.
  EXPECT_EQ(t.run("SELECT b FROM t WHERE a = 2").rows, (std::vector<Row>{{Value::Text("z")}}));
}

TEST(Mvcc, PruningWhileATransactionIsOpenChangesNothing) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER)");
  t.run("INSERT INTO t VALUES (1)");
  t.run("DELETE FROM t");
  t.run("BEGIN");
  t.state().prune_dead_mvcc_rows();
  // The version still counted here is the deleted one, which a SELECT would not return.
  EXPECT_EQ(t.state().table("t")->rows.size(), 1u);
  t.run("COMMIT");
  t.state().prune_dead_mvcc_rows();
  EXPECT_EQ(t.state().table("t")->rows.size(), 0u);
}

TEST(Mvcc, ExplicitTransactionSeesItsOwnChangesOnly) {
  TestDb t;
  t.run("CREATE TABLE t (a INTEGER)");
  t.run("INSERT INTO t VALUES (1), (2)");
  t.run("BEGIN");
  t.run("INSERT INTO t VALUES (3)");
  t.run("DELETE FROM t WHERE a = 1");
  // Row 3 is visible because its creator is the reader, and row 1 is hidden because its deleter
  // is, though neither change has committed.
  EXPECT_EQ(t.run("SELECT a FROM t").rows,
            (std::vector<Row>{{Value::Integer(2)}, {Value::Integer(3)}}));
  t.run("ROLLBACK");
  // The rollback has to undo both changes: the insert is gone and the deleted row is back in its
  // old place.
  EXPECT_EQ(t.run("SELECT a FROM t").rows,
            (std::vector<Row>{{Value::Integer(1)}, {Value::Integer(2)}}));
}

}  // namespace
}  // namespace db_engine
