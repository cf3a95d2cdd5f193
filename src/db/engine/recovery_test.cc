/*
 * Checks recovery at two levels. The ReplayPlan tests feed hand-built log records to
 * committed_wal_replay_plan and compare the entries it returns, with no files involved. The
 * Recovery tests write through a database on an in-memory FaultFileEnv, drop the handle, sometimes
 * crash the environment or alter the page file's bytes, then open again on the same environment
 * and compare rows, log records or the error text. The environment is the state shared between the
 * opens of a test, so the first handle must be gone before the next open, hence the inner scopes.
 */
#include "db/engine/recovery.h"

#include <gtest/gtest.h>

#include "db/engine/catalog_snapshot.h"
#include "db/engine/durability_test_util.h"

namespace db_engine {
namespace {

using namespace db_engine::testing;
using Lines = std::vector<std::string>;

// The overloads differ in payload type alone, so a table entry such as `rec(4, K{4})` picks the
// record kind by the type of its second argument.
WalRecord rec(uint64_t lsn, WalPayload::Begin p) {
  return {lsn, {p}};
}
WalRecord rec(uint64_t lsn, WalPayload::Commit p) {
  return {lsn, {p}};
}
WalRecord rec(uint64_t lsn, WalPayload::Rollback p) {
  return {lsn, {p}};
}
WalRecord rec(uint64_t lsn, WalPayload::Checkpoint p) {
  return {lsn, {p}};
}
// The parameters are fixed to an empty JSON list; a test that cares about parameters has to build
// its Sql record by hand.
WalRecord sql(uint64_t lsn, uint64_t txn, std::string text) {
  return {lsn, {WalPayload::Sql{txn, std::move(text), "[]"}}};
}

// Renders an entry as "lsn text", so a comparison shows both which record was taken and where it
// landed in the plan. Parameters are left out of the rendering, so a mistake there would not show
// through this helper.
Lines plan_sql(const std::vector<WalRecord>& records) {
  Lines out;
  for (const auto& e : committed_wal_replay_plan(records))
    out.push_back(std::to_string(e.lsn) + " " + e.sql);
  return out;
}

// In the interleaved case transaction 3 commits at lsn 6 and transaction 2 at lsn 7. The whole of
// 3 therefore comes first ("4 3a"), then 2 with its statements in log order ("3 2a", "5 2b"), so
// the lsns of a plan need not ascend.
TEST(ReplayPlan, TakesCommittedTransactionsInCommitOrderAfterTheLastCheckpoint) {
  using B = WalPayload::Begin;
  using C = WalPayload::Commit;
  using R = WalPayload::Rollback;
  using K = WalPayload::Checkpoint;
  struct Case {
    const char* name;
    std::vector<WalRecord> records;
    Lines plan;
  } cases[] = {
      {"empty log", {}, {}},
      {"only a checkpoint", {rec(4, K{4})}, {}},
      {"autocommit statements",
       {rec(1, B{2}), sql(2, 2, "a"), rec(3, C{2}), rec(4, B{3}), sql(5, 3, "b"), rec(6, C{3})},
       {"2 a", "5 b"}},
      {"before and after a checkpoint",
       {rec(1, B{2}), sql(2, 2, "old"), rec(3, C{2}), rec(4, K{4}), rec(5, B{3}), sql(6, 3, "new"),
        rec(7, C{3})},
       {"6 new"}},
      {"the last of two checkpoints counts",
       {rec(1, K{1}), rec(2, B{2}), sql(3, 2, "x"), rec(4, C{2}), rec(5, K{5}), rec(6, B{3}),
        sql(7, 3, "y"), rec(8, C{3})},
       {"7 y"}},
      {"rolled back transaction replays nothing",
       {rec(1, B{2}), sql(2, 2, "gone"), rec(3, R{2}), rec(4, B{3}), sql(5, 3, "kept"),
        rec(6, C{3})},
       {"5 kept"}},
      {"uncommitted tail is dropped",
       {rec(1, B{2}), sql(2, 2, "kept"), rec(3, C{2}), rec(4, B{3}), sql(5, 3, "cut off")},
       {"2 kept"}},
      {"interleaved transactions follow commit order, statements in log order",
       {rec(1, B{2}), rec(2, B{3}), sql(3, 2, "2a"), sql(4, 3, "3a"), sql(5, 2, "2b"), rec(6, C{3}),
        rec(7, C{2})},
       {"4 3a", "3 2a", "5 2b"}},
      {"a second commit of the same id adds nothing",
       {rec(1, B{2}), sql(2, 2, "once"), rec(3, C{2}), rec(4, C{2})},
       {"2 once"}},
      {"Sql without Begin still belongs to its transaction",
       {sql(1, 9, "no begin"), rec(2, C{9})},
       {"1 no begin"}},
      {"commit without statements", {rec(1, B{2}), rec(2, C{2})}, {}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed name
  // tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(plan_sql(c.records), c.plan) << c.name;
}

TEST(ReplayPlan, KeepsParametersOfEachStatement) {
  std::vector<WalRecord> records = {
      {1, {WalPayload::Begin{2}}},
      {2, {WalPayload::Sql{2, "INSERT INTO t VALUES ($1)", "[{\"BigInt\":7}]"}}},
      {3, {WalPayload::Commit{2}}}};
  auto plan = committed_wal_replay_plan(records);
  ASSERT_EQ(plan.size(), 1u);
  // The entry carries the lsn of the Sql record (2), not that of the Commit (3) which put it into
  // the plan.
  EXPECT_EQ(plan[0], (ReplayEntry{2, "INSERT INTO t VALUES ($1)", "[{\"BigInt\":7}]"}));
}

// --- open: loading and replay ----------------------------------------------

std::vector<std::string> log_kinds(VeltoDB& db) {
  // A failed read is reported with EXPECT because gtest's ASSERT macros need a function returning
  // void. The caller then gets an empty list, so its own comparison usually fails as well.
  std::vector<std::string> out;
  auto recs = state_of(db).wal->read_all();
  EXPECT_TRUE(recs.ok());
  if (recs.ok())
    for (const auto& r : *recs) out.emplace_back(r.payload.name());
  return out;
}

TEST(Recovery, NewPathOpensEmptyWithoutCheckpoint) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = must_open(env);
  ASSERT_TRUE(db);
  EXPECT_TRUE(state_of(*db).catalog.tables.empty());
  // One page of 4096 bytes means page 0 alone, with no snapshot page. The empty log shows that
  // open wrote no Checkpoint record, as there was nothing to replay.
  EXPECT_EQ(env->contents(kDbPath)->size(), 4096u);
  EXPECT_EQ(env->contents(kLogPath)->size(), 0u);
}

TEST(Recovery, RowsCommittedWithoutCheckpointAreReplayedAndThenCheckpointed) {
  auto env = std::make_shared<FaultFileEnv>();
  Lines before;
  {
    auto db = must_open(env);
    must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, data BLOB)");
    must_run(*db, "CREATE INDEX t_name ON t (name)");
    // `i % 3` yields just n0, n1 and n2, so the index on name holds many rows under the same key,
    // which the rebuild must reproduce.
    for (int i = 1; i <= 20; ++i)
      must_run(*db, "INSERT INTO t VALUES ($1, $2, $3)",
               {Value::Integer(i), Value::Text(std::string("n").append(std::to_string(i % 3))),
                Value::Blob({uint8_t(i), 0, 255})});
    // Removes ids 16 to 20, leaving 15 rows, so the replay has to repeat a delete and an update as
    // well as inserts.
    must_run(*db, "DELETE FROM t WHERE id > 15");
    must_run(*db, "UPDATE t SET name = 'changed' WHERE id = 2");
    before = dump(*db);
  }  // dropped without a checkpoint
  // Unsynced bytes are thrown away, so the rows can come back only if the commits had reached
  // synced storage.
  env->crash(FaultFileEnv::Unsynced::Drop);
  auto db = must_open(env);
  ASSERT_TRUE(db);
  EXPECT_EQ(dump(*db), before);
  EXPECT_TRUE(indexes_equal_rebuild(state_of(*db)));
  // The closing checkpoint has replaced the replayed records with its own, which is why the second
  // restart below must get its rows from the snapshot.
  EXPECT_EQ(log_kinds(*db), (Lines{"Checkpoint"}));
  EXPECT_GE(env->contents(kDbPath)->size(), 2u * 4096);
  // The index answers lookups after the restart.
  auto r = must_run(*db, "SELECT id FROM t WHERE name = 'changed'");
  EXPECT_EQ(r.rows, (std::vector<Row>{{Value::Integer(2)}}));

  // A second restart loads the snapshot (and replays nothing new).
  db.reset();
  auto again = must_open(env);
  ASSERT_TRUE(again);
  EXPECT_EQ(dump(*again), before);
  // A write after loading from the snapshot shows that the restored table still takes inserts, and
  // the lookup that follows must find the new key.
  EXPECT_EQ(must_run(*again, "INSERT INTO t VALUES (100, 'x', NULL)").rows_affected, 1u);
  EXPECT_EQ(must_run(*again, "SELECT id FROM t WHERE id = 100").rows.size(), 1u);
}

TEST(Recovery, UncommittedTransactionLeavesNoTrace) {
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = must_open(env);
    must_run(*db, "CREATE TABLE t (a INTEGER PRIMARY KEY)");
    must_run(*db, "INSERT INTO t VALUES (1)");
    // No COMMIT follows, so the insert of 2 and the delete of 1 belong to a transaction without a
    // Commit record, and the plan leaves both out.
    must_run(*db, "BEGIN");
    must_run(*db, "INSERT INTO t VALUES (2)");
    must_run(*db, "DELETE FROM t WHERE a = 1");
  }
  auto db = must_open(env);
  ASSERT_TRUE(db);
  EXPECT_EQ(dump(*db), (Lines{"t: Integer(1)", "table t"}));
  // Key 2 is free and key 1 is still taken.
  must_run(*db, "INSERT INTO t VALUES (2)");
  EXPECT_NE(db->execute("INSERT INTO t VALUES (1)").ok(), true);
}

TEST(Recovery, SnapshotWrittenInsideAnOpenTransactionHidesItsRows) {
  // A checkpoint taken while a transaction is open stores its versions
  // stamped with an id that never committed: invisible after loading.
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = must_open(env);
    must_run(*db, "CREATE TABLE t (a INTEGER PRIMARY KEY)");
    must_run(*db, "INSERT INTO t VALUES (1)");
    must_run(*db, "BEGIN");
    must_run(*db, "INSERT INTO t VALUES (2)");
    must_run(*db, "DELETE FROM t WHERE a = 1");
    ASSERT_TRUE(db->checkpoint().ok());
  }
  auto db = must_open(env);
  ASSERT_TRUE(db);
  // Both halves of the open transaction must vanish: the version of 2 is hidden because its
  // creator never committed, and the version of 1 stays visible because its deleter never did.
  EXPECT_EQ(dump(*db), (Lines{"t: Integer(1)", "table t"}));
  EXPECT_TRUE(indexes_equal_rebuild(state_of(*db)));
  // What the open transaction left of key 2 must not count as a duplicate in the primary key
  // check.
  must_run(*db, "INSERT INTO t VALUES (2)");
}

TEST(Recovery, PageOneWithLengthZeroOpensEmptyAndReplaysTheLog) {
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = must_open(env, [](VeltoDBOptions& o) { o.auto_checkpoint = false; });
    must_run(*db, "CREATE TABLE t (a INTEGER)");
    must_run(*db, "INSERT INTO t VALUES (5)");
  }
  // A stamped page 1 whose length field is 0.
  base::Bytes file = *env->contents(kDbPath);
  // Grows the file from page 0 alone to two pages, the second all zeros. The zero length is
  // accepted here because no snapshot bytes stand behind it; the same length over real bytes fails
  // open, as DamagedSnapshotPageFailsOpenNamingThePage checks.
  file.resize(2 * 4096, 0);
  // A page starts with its id in 8 bytes, then the CRC at offset 8 and, on page 1, the snapshot
  // length at offset 12; the snapshot's text begins at offset 16. The other tests that alter page
  // 1 rely on the same offsets.
  base::put_u64_le(file.data() + 4096, 1);
  base::put_u32_le(file.data() + 4096 + 8, page_payload_crc(base::ByteView(file).subspan(4096)));
  env->put_file(kDbPath, file);
  auto db = must_open(env);
  ASSERT_TRUE(db);
  EXPECT_EQ(dump(*db), (Lines{"t: Integer(5)", "table t"}));
}

TEST(Recovery, ReplayOffReadsTheLogOnlyForItsSequence) {
  auto env = std::make_shared<FaultFileEnv>();
  uint64_t next = 0;
  {
    auto db = must_open(env);
    must_run(*db, "CREATE TABLE t (a INTEGER)");
    next = state_of(*db).wal->next_lsn();
  }
  auto db = must_open(env, [](VeltoDBOptions& o) { o.replay_wal = false; });
  ASSERT_TRUE(db);
  EXPECT_TRUE(state_of(*db).catalog.tables.empty());
  // Even without replay the sequence must go on from the records in the log; starting again at the
  // beginning would give new records lsns already in use.
  EXPECT_EQ(state_of(*db).wal->next_lsn(), next);
  // The log must survive this open: the catalog in memory is empty, so a checkpoint here would
  // store that empty catalog and drop the records that still hold table t.
  EXPECT_EQ(log_kinds(*db), (Lines{"Begin", "Sql", "Commit"}));  // no checkpoint taken
}

TEST(Recovery, ReplayPrunesEveryHundredStatements) {
  // 250 updates of one row: without pruning the table would hold 251
  // versions; pruned after the 100th and the 200th statement it holds the
  // live version plus the 50 replaced since.
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = must_open(env, [](VeltoDBOptions& o) { o.auto_checkpoint = false; });
    must_run(*db, "CREATE TABLE t (a INTEGER PRIMARY KEY, n INTEGER)");
    must_run(*db, "INSERT INTO t VALUES (1, 0)");
    // Puts the CREATE and the INSERT into the snapshot, so that the replay consists of exactly the
    // 250 updates. Were they replayed too, there would be 252 statements, 52 of them after the
    // second prune, and the count below would be 53.
    ASSERT_TRUE(db->checkpoint().ok());
    for (int i = 1; i <= 250; ++i) must_run(*db, "UPDATE t SET n = n + 1 WHERE a = 1");
  }
  {
    // With auto_checkpoint off this open leaves the log as it was, so the last open of the test
    // replays the same 250 updates again.
    auto db = must_open(env, [](VeltoDBOptions& o) { o.auto_checkpoint = false; });
    ASSERT_TRUE(db);
    EXPECT_EQ(state_of(*db).table("t")->rows.size(), 51u);
    // The value 250 shows that pruning between statements lost none of the increments.
    EXPECT_EQ(dump(*db), (Lines{"t: Integer(1) Integer(250)", "table t"}));
  }
  // With the closing checkpoint, which prunes again, one version is left.
  auto db = must_open(env);
  ASSERT_TRUE(db);
  EXPECT_EQ(state_of(*db).table("t")->rows.size(), 1u);
  EXPECT_EQ(state_of(*db).table("t")->rows[0].created_txn, 1u);
}

TEST(Recovery, FailingReplayedStatementFailsOpen) {
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = must_open(env, [](VeltoDBOptions& o) { o.auto_checkpoint = false; });
    must_run(*db, "CREATE TABLE t (a INTEGER PRIMARY KEY)");
  }
  // Append a committed statement that cannot run.
  {
    auto wal = WalManager::open(*env, kDbPath);
    ASSERT_TRUE(wal.ok());
    ASSERT_TRUE(wal->append({WalPayload::Begin{50}}, false).ok());
    ASSERT_TRUE(
        wal->append({WalPayload::Sql{50, "INSERT INTO missing VALUES (1)", "[]"}}, false).ok());
    // Without this Commit the plan would drop the statement as part of an unfinished transaction,
    // and open would succeed.
    ASSERT_TRUE(wal->append({WalPayload::Commit{50}}, true).ok());
  }
  auto r = open_on(env);
  ASSERT_FALSE(r.ok());
  // The statement's own error comes out of open unchanged, with nothing added about replay.
  EXPECT_EQ(r.error().to_string(), "Not found: Table 'missing' not found");
}

TEST(Recovery, SealedSnapshotHoldsNoPlainTextAndNeedsTheSameKey) {
  auto env = std::make_shared<FaultFileEnv>();
  auto key_a = std::make_shared<FixedKeyProvider>(0x11);
  {
    auto db = must_open(env, [&](VeltoDBOptions& o) { o.key_provider = key_a; });
    must_run(*db, "CREATE TABLE secrets (name TEXT PRIMARY KEY)");
    must_run(*db, "INSERT INTO secrets VALUES ('plainly-visible-marker')");
    ASSERT_TRUE(db->checkpoint().ok());
  }
  base::Bytes bytes = *env->contents(kDbPath);
  // Built from iterators, the string keeps zero bytes, so the searches below cover the whole file
  // instead of ending at the first zero.
  std::string file(bytes.begin(), bytes.end());
  EXPECT_EQ(file.find("plainly-visible-marker"), std::string::npos);
  EXPECT_EQ(file.find("\"tables\""), std::string::npos);

  auto wrong = open_on(
      env, [](VeltoDBOptions& o) { o.key_provider = std::make_shared<FixedKeyProvider>(0x22); });
  ASSERT_FALSE(wrong.ok());
  // A wrong key is reported as an encryption error, distinct from the StorageCorruption that
  // damaged pages give.
  EXPECT_EQ(wrong.error().kind(), DbError::Kind::Encryption);

  auto db = must_open(env, [&](VeltoDBOptions& o) { o.key_provider = key_a; });
  ASSERT_TRUE(db);
  EXPECT_EQ(dump(*db), (Lines{"secrets: Text(\"plainly-visible-marker\")", "table secrets"}));
}

TEST(Recovery, DamagedSnapshotFailsOpenWithCorruptCatalogPayload) {
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = must_open(env);
    must_run(*db, "CREATE TABLE t (a INTEGER)");
    ASSERT_TRUE(db->checkpoint().ok());
  }
  // Page 1 re-stamped over altered JSON: the page checks pass, the parse does not.
  base::Bytes file = *env->contents(kDbPath);
  // Offset 16 is the first byte of the snapshot's text, a '{' in a sound file.
  file[4096 + 16] = '[';
  base::put_u32_le(file.data() + 4096 + 8,
                   page_payload_crc(base::ByteView(file).subspan(4096, 4096)));
  env->put_file(kDbPath, file);
  auto r = open_on(env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DbError::Kind::StorageCorruption);
  // `rfind(prefix, 0) == 0` is a starts-with test; the rest of the message is left unchecked.
  EXPECT_EQ(r.error().to_string().rfind("Storage corruption: Corrupt catalog payload: ", 0), 0u)
      << r.error().to_string();

  // A length beyond the file's pages: the pages run out before the snapshot.
  file = *env->contents(kDbPath);
  // The file read back still has the '[' from the first half, so the brace is restored and the CRC
  // stamped anew; otherwise the parse or the page check could fail instead of the length.
  file[4096 + 16] = '{';
  base::put_u32_le(file.data() + 4096 + 8,
                   page_payload_crc(base::ByteView(file).subspan(4096, 4096)));
  // The length can be changed after stamping because the CRC does not cover it. 100000 bytes would
  // need at least 25 pages of 4096, while this file stops after page 1.
  base::put_u32_le(file.data() + 4096 + 12, 100000);
  env->put_file(kDbPath, file);
  r = open_on(env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Storage corruption: Snapshot is cut short: page 1 gives a length of 100000 bytes, but "
            "the page "
            "file ends before page 2");
}

// A snapshot page that fails its check fails open naming the page; so does
// a page 1 whose length (outside the page CRC) reads 0 over snapshot bytes.
// Neither opens as an empty store.
TEST(Recovery, DamagedSnapshotPageFailsOpenNamingThePage) {
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = must_open(env);
    must_run(*db, "CREATE TABLE t (a TEXT)");
    // Three texts of 3000 characters make 9000 bytes, more than two pages (8192) can hold, so the
    // snapshot reaches page 3 and the cases below have pages 2 and 3 to damage.
    for (int i = 0; i < 3; ++i)
      must_run(*db, "INSERT INTO t VALUES ('" + std::string(3000, char('a' + i)) + "')");
    ASSERT_TRUE(db->checkpoint().ok());
  }
  const base::Bytes good = *env->contents(kDbPath);
  ASSERT_GE(good.size(), 4u * 4096);
  struct Case {
    const char* name;
    size_t at;
    // XORed into the byte, so the value is sure to change. For the id of page 3, 3 ^ 1 = 2, which
    // is the "got 2" in the expected text.
    uint8_t flip;
    std::string text;
  } cases[] = {
      {"a byte of page 2", 2 * 4096 + 100, 0x20,
       "Storage corruption: Snapshot page 2 is damaged: Page 2 checksum mismatch"},
      {"the id of page 3", 3 * 4096, 0x01,
       "Storage corruption: Snapshot page 3 is damaged: Page ID mismatch: expected 3, got 2"},
      {"a byte of page 1", 4096 + 200, 0x20, "Storage corruption: Page 1 checksum mismatch"},
  };
  for (const auto& c : cases) {
    // Starting from the sound bytes keeps the damage of one case out of the next.
    base::Bytes file = good;
    file[c.at] ^= c.flip;
    env->put_file(kDbPath, file);
    auto r = open_on(env);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string().rfind(c.text, 0), 0u)
        << c.name << ": " << r.error().to_string();
  }
  base::Bytes file = good;
  base::put_u32_le(file.data() + 4096 + 12, 0);
  env->put_file(kDbPath, file);
  auto r = open_on(env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Storage corruption: Snapshot page 1 is damaged: it gives a length of 0 but holds "
            "snapshot bytes");
}

TEST(Recovery, CrashWithTheLogAtItsThresholdReplaysEveryCommitOnce) {
  // A snapshot well past the fixed minimum, so the automatic checkpoint
  // lets the log grow to 1.5 times it; transactions right up to that point,
  // then power loss. Each transaction bumps one counter row and one of the
  // table's rows: replaying any of them twice, or missing one, shows.
  constexpr int kRows = 8000;
  auto env = std::make_shared<FaultFileEnv>();
  int txns = 0;
  std::vector<int> bumps(kRows, 0);
  {
    auto db = must_open(env);
    must_run(*db, "CREATE TABLE kv (k INTEGER PRIMARY KEY, v INTEGER, pad TEXT)");
    must_run(*db, "CREATE TABLE c (id INTEGER PRIMARY KEY, n INTEGER)");
    must_run(*db, "INSERT INTO c VALUES (1, 0)");
    // One transaction around the 8000 inserts gives them a single Commit record.
    must_run(*db, "BEGIN");
    for (int k = 0; k < kRows; ++k)
      must_run(*db, "INSERT INTO kv VALUES ($1, 0, $2)",
               {Value::Integer(k), Value::Text(std::string(60, 'p'))});
    must_run(*db, "COMMIT");
    ASSERT_TRUE(db->checkpoint().ok());
    const uint64_t threshold = db->auto_checkpoint_log_bytes();
    ASSERT_GT(threshold, AUTO_CHECKPOINT_WAL_BYTES * 2);
    uint64_t last = db->log_bytes(), step = 0;
    // `step` is the largest log growth of one transaction so far. Stopping while less than two
    // such steps remain keeps the next transaction from crossing the threshold and setting off a
    // checkpoint that would empty the log.
    while (db->log_bytes() + 2 * step < threshold) {
      // 7919 is prime and shares no factor with 8000, so the first 8000 transactions touch 8000
      // different rows: 0, 7919, 7838 and so on. The product is an int and would overflow past
      // about 271000 transactions.
      const int k = (txns * 7919) % kRows;
      must_run(*db, "BEGIN");
      must_run(*db, "UPDATE c SET n = n + 1 WHERE id = 1");
      must_run(*db, "UPDATE kv SET v = v + 1 WHERE k = $1", {Value::Integer(k)});
      must_run(*db, "COMMIT");
      ++txns;
      ++bumps[size_t(k)];
      // A checkpoint would shrink the log, so steady growth proves that none has run.
      ASSERT_GT(db->log_bytes(), last) << "no checkpoint may run before the crash";
      step = std::max(step, db->log_bytes() - last);
      last = db->log_bytes();
    }
    // More statements than one batch of parameters read ahead at replay.
    ASSERT_GT(2 * txns, 8192);
  }
  env->crash(FaultFileEnv::Unsynced::Drop);
  // Replayed without the closing checkpoint: dead versions were pruned on the
  // way, to at most a quarter of the rows.
  {
    auto db = must_open(env, [](VeltoDBOptions& o) { o.auto_checkpoint = false; });
    ASSERT_TRUE(db);
    // Pruning comes after max(100, 8000 / 4) = 2000 statements, and a statement adds at most one
    // version to kv, so the bound is 8000 + 2000 + 1 = 10001.
    EXPECT_LE(state_of(*db).table("kv")->rows.size(), size_t(kRows + kRows / 4 + 1));
  }
  auto db = must_open(env);
  ASSERT_TRUE(db);
  auto n = must_run(*db, "SELECT n FROM c WHERE id = 1");
  ASSERT_EQ(n.rows.size(), 1u);
  // The total alone could hide one transaction missed and another replayed twice; the comparison
  // by row below catches that.
  EXPECT_EQ(n.rows[0][0].as_integer(), txns);
  auto rows = must_run(*db, "SELECT k, v FROM kv");
  ASSERT_EQ(rows.rows.size(), size_t(kRows));
  // Counting the mismatches gives one failure message instead of up to 8000.
  int mismatched = 0;
  for (const auto& r : rows.rows)
    if (r[1].as_integer() != bumps[size_t(r[0].as_integer())]) ++mismatched;
  EXPECT_EQ(mismatched, 0);
}

}  // namespace
}  // namespace db_engine
