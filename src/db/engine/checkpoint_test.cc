#include "db/engine/checkpoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/crc32.h"
#include "db/engine/catalog_snapshot.h"
#include "db/engine/durability_test_util.h"

namespace db_engine {
namespace {

using namespace db_engine::testing;
using Op = FaultFileEnv::Op;
using Lines = std::vector<std::string>;

std::vector<WalRecord> log_of(VeltoDB& db) {
  auto r = state_of(db).wal->read_all();
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<WalRecord>{};
}

// The file layout a finished checkpoint leaves: header, snapshot pages
// 1..n with page 1 carrying the length, nothing after page n; and the
// snapshot bytes are the catalog JSON.
void expect_finished_layout(const base::Bytes& file, VeltoDB& db, size_t ps) {
  ASSERT_GE(file.size(), 2 * ps);
  const uint32_t len = base::get_u32_le(file.data() + ps + 12);
  const uint64_t n = std::max<uint64_t>(1, (len + (ps - 16) - 1) / (ps - 16));
  EXPECT_EQ(file.size(), (n + 1) * ps);
  std::string collected;
  for (uint64_t k = 1; k <= n; ++k) {
    const uint8_t* page = file.data() + k * ps;
    EXPECT_EQ(base::get_u64_le(page), k);
    EXPECT_EQ(base::get_u32_le(page + 8), page_payload_crc(base::ByteView(page, ps)));
    if (k > 1) {
      EXPECT_EQ(base::get_u32_le(page + 12), 0u);
    }
    size_t take = std::min<size_t>(ps - 16, len - collected.size());
    collected.append(reinterpret_cast<const char*>(page) + 16, take);
    // The rest of the payload is zero.
    for (size_t i = 16 + take; i < ps; ++i) ASSERT_EQ(page[i], 0) << "page " << k << " byte " << i;
  }
  const Database& s = state_of(db);
  const std::string want = catalog_snapshot_json(s.catalog, s.txn_manager);
  if (collected != want) {
    size_t at = 0;
    while (at < collected.size() && at < want.size() && collected[at] == want[at]) ++at;
    ADD_FAILURE() << "snapshot text differs from a full write at byte " << at << " (stored "
                  << collected.size() << " bytes, expected " << want.size() << "): stored ..."
                  << collected.substr(at > 40 ? at - 40 : 0, 120) << "... expected ..."
                  << want.substr(at > 40 ? at - 40 : 0, 120) << "...";
  }
  auto recs = log_of(db);
  ASSERT_EQ(recs.size(), 1u);
  auto* cp = std::get_if<WalPayload::Checkpoint>(&recs[0].payload.v);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->lsn, recs[0].lsn);
}

void expect_finished_layout(FaultFileEnv& env, VeltoDB& db, size_t ps) {
  expect_finished_layout(*env.contents(kDbPath), db, ps);
}

TEST(Checkpoint, LeavesHeaderSnapshotPagesAndASingleLogRecord) {
  for (size_t ps : {size_t(4096), size_t(512), size_t(64)}) {
    SCOPED_TRACE(std::string("page size ").append(std::to_string(ps)));
    auto env = std::make_shared<FaultFileEnv>();
    auto db = must_open(env, [&](VeltoDBOptions& o) { o.page_size = uint32_t(ps); });
    ASSERT_TRUE(db);
    must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
    for (int i = 0; i < 40; ++i)
      must_run(*db, "INSERT INTO t VALUES ($1, $2)",
               {Value::Integer(i), Value::Text(std::string(100, 'a' + i % 26))});
    ASSERT_TRUE(db->checkpoint().ok());
    expect_finished_layout(*env, *db, ps);
    // A smaller catalog afterwards shrinks the file again.
    must_run(*db, "DELETE FROM t WHERE id > 2");
    ASSERT_TRUE(db->checkpoint().ok());
    expect_finished_layout(*env, *db, ps);
  }
}

TEST(Checkpoint, SnapshotOfFiveThousandBytesTakesTwoPages) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = must_open(env);
  must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
  // Pad one row until the snapshot is exactly 5000 bytes long (the counters
  // move a little with every attempt, so adjust a few times).
  size_t pad = 4700;
  uint32_t len = 0;
  for (int attempt = 0; attempt < 8 && len != 5000; ++attempt) {
    must_run(*db, "DELETE FROM t");
    must_run(*db, "INSERT INTO t VALUES (1, $1)", {Value::Text(std::string(pad, 'x'))});
    ASSERT_TRUE(db->checkpoint().ok());
    len = base::get_u32_le(env->contents(kDbPath)->data() + 4096 + 12);
    pad = size_t(int64_t(pad) + 5000 - int64_t(len));
  }
  ASSERT_EQ(len, 5000u);
  EXPECT_EQ(env->contents(kDbPath)->size(), 3u * 4096);
  expect_finished_layout(*env, *db, 4096);
}

// Autocommitted inserts until the log is emptied by the automatic
// checkpoint (at most `limit` of them); the log's size just before it.
std::optional<uint64_t> insert_until_checkpoint(VeltoDB& db, int& id, const Value& blob,
                                                int limit) {
  uint64_t last_size = state_of(db).wal->size();
  for (int i = 0; i < limit; ++i) {
    must_run(db, "INSERT INTO t VALUES ($1, $2)", {Value::Integer(++id), blob});
    const uint64_t size = state_of(db).wal->size();
    if (size < last_size) return last_size;
    last_size = size;
  }
  return std::nullopt;
}

TEST(Checkpoint, AutomaticWhenTheLogReachesItsLimitOutsideTransactions) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = must_open(env);
  must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB)");
  const Value blob = Value::Blob(base::Bytes(8000, 7));
  int id = 0;
  // A small store checkpoints at the fixed limit: the first statement that
  // brings the log to it checkpoints right after it.
  EXPECT_EQ(db->auto_checkpoint_log_bytes(), AUTO_CHECKPOINT_WAL_BYTES);
  auto before = insert_until_checkpoint(*db, id, blob, 40);
  ASSERT_TRUE(before);
  EXPECT_LT(*before, AUTO_CHECKPOINT_WAL_BYTES);
  EXPECT_GE(*before + 11000, AUTO_CHECKPOINT_WAL_BYTES);
  EXPECT_EQ(log_of(*db).size(), 1u);

  // Inside an explicit transaction nothing is checkpointed, however big.
  must_run(*db, "BEGIN");
  for (int i = 0; i < 40; ++i)
    must_run(*db, "INSERT INTO t VALUES ($1, $2)", {Value::Integer(++id), blob});
  EXPECT_EQ(log_of(*db).size(), 2u);  // the Checkpoint record and this Begin
  // COMMIT writes the statements; the log passes the limit and the commit's
  // text is the one that checkpoints.
  must_run(*db, "COMMIT");
  EXPECT_EQ(log_of(*db).size(), 1u);
  expect_finished_layout(*env, *db, 4096);

  // Now the snapshot is larger than the fixed limit, and the threshold
  // scales with it: the log grows past the fixed limit without a checkpoint
  // and checkpoints at its own threshold.
  const base::Bytes file = *env->contents(state_of(*db).path);
  const uint64_t snapshot_len = base::get_u32_le(file.data() + 4096 + 12);
  const uint64_t threshold = db->auto_checkpoint_log_bytes();
  EXPECT_EQ(threshold, uint64_t(AUTO_CHECKPOINT_SNAPSHOT_RATIO * double(snapshot_len)));
  ASSERT_GT(threshold, AUTO_CHECKPOINT_WAL_BYTES + 100000);
  before = insert_until_checkpoint(*db, id, blob, 200);
  ASSERT_TRUE(before);
  EXPECT_LT(*before, threshold);
  EXPECT_GE(*before + 11000, threshold);
  EXPECT_EQ(log_of(*db).size(), 1u);
  // The threshold follows the new snapshot, which holds every row.
  const base::Bytes after = *env->contents(state_of(*db).path);
  EXPECT_GT(base::get_u32_le(after.data() + 4096 + 12), snapshot_len);
  EXPECT_GT(db->auto_checkpoint_log_bytes(), threshold);

  // With auto_checkpoint off the log just grows.
  db.reset();
  auto manual = must_open(env, [](VeltoDBOptions& o) { o.auto_checkpoint = false; });
  for (int i = 0; i < 40; ++i)
    must_run(*manual, "INSERT INTO t VALUES ($1, $2)", {Value::Integer(++id), blob});
  EXPECT_GE(state_of(*manual).wal->size(), AUTO_CHECKPOINT_WAL_BYTES);
}

// The automatic checkpoint starts the log over in the file it has, also
// when the log grew past the fixed reuse limit on its way to a threshold
// above it: the next cycle writes over blocks the file already has. A
// checkpoint a caller asks for cuts the file.
TEST(Checkpoint, AutomaticCheckpointKeepsTheBlocksOfALogAsLongAsItsThreshold) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = must_open(env, [](VeltoDBOptions& o) { o.auto_checkpoint_snapshot_ratio = 80; });
  must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB)");
  const Value blob = Value::Blob(base::Bytes(100000, 7));
  int id = 0;
  must_run(*db, "INSERT INTO t VALUES ($1, $2)", {Value::Integer(++id), blob});
  ASSERT_TRUE(db->checkpoint().ok());
  const uint64_t threshold = db->auto_checkpoint_log_bytes();
  ASSERT_GT(threshold, WalManager::kRecycleLimit + 1000000);
  auto before = insert_until_checkpoint(*db, id, blob, 200);
  ASSERT_TRUE(before);
  EXPECT_GT(*before, WalManager::kRecycleLimit);
  EXPECT_EQ(log_of(*db).size(), 1u);
  // The file keeps the old frames behind the Checkpoint record.
  EXPECT_GE(env->contents(kLogPath)->size(), *before);
  EXPECT_LT(state_of(*db).wal->size(), 1000u);
  // Reopened, the log is the Checkpoint record alone, and every row is there.
  db.reset();
  db = must_open(env);
  EXPECT_EQ(must_run(*db, "SELECT id FROM t").rows.size(), size_t(id));
  ASSERT_TRUE(db->checkpoint().ok());
  EXPECT_EQ(env->contents(kLogPath)->size(), state_of(*db).wal->size());
}

TEST(Checkpoint, TooLargeSnapshotIsRefusedBeforeAnythingIsWritten) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    auto env = std::make_shared<FaultFileEnv>();
    auto db = must_open(env, [&](VeltoDBOptions& o) {
      if (sealed) o.key_provider = std::make_shared<FixedKeyProvider>(3);
    });
    must_run(*db, "CREATE TABLE t (data TEXT)");
    ASSERT_TRUE(db->checkpoint().ok());
    for (int i = 0; i < 30; ++i)
      must_run(*db, "INSERT INTO t VALUES ($1)", {Value::Text(std::string(10000, 'q'))});
    const base::Bytes file = *env->contents(kDbPath), log = *env->contents(kLogPath);
    const uint64_t writes = env->calls(Op::Write), truncs = env->calls(Op::Truncate);
    // The limit lies below the 300 KB of text this catalog needs (a 4 GiB
    // catalog is out of reach of a unit test; the limit is the same code path).
    auto r = run_checkpoint(state_of(*db), LogRestart::Cut, 200000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), DbError::Kind::StorageCorruption);
    EXPECT_NE(r.error().to_string().find("too large"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(env->calls(Op::Write), writes);
    EXPECT_EQ(env->calls(Op::Truncate), truncs);
    EXPECT_EQ(*env->contents(kDbPath), file);
    EXPECT_EQ(*env->contents(kLogPath), log);
    // The database goes on, and a checkpoint under the real limit works.
    must_run(*db, "INSERT INTO t VALUES ('after')");
    ASSERT_TRUE(db->checkpoint().ok());
    db.reset();
    auto again = must_open(env, [&](VeltoDBOptions& o) {
      if (sealed) o.key_provider = std::make_shared<FixedKeyProvider>(3);
    });
    ASSERT_TRUE(again);
    EXPECT_EQ(state_of(*again).table("t")->rows.size(), 31u);
  }
}

// Checkpoints that copy the text of unchanged row versions from the old
// snapshot must store exactly what writing the whole catalog anew stores,
// whatever changed in between: appends, updates and deletes (pruned at the
// checkpoint), rollbacks, ALTER TABLE (which rewrites every row's values),
// a table dropped and created again with the same schema and row ids, and a
// reopen (after which nothing is known about the old text).
TEST(Checkpoint, ReusedRowTextGivesTheBytesOfAFullWrite) {
  for (size_t ps : {size_t(4096), size_t(256)}) {
    SCOPED_TRACE("page size " + std::to_string(ps));
    auto env = std::make_shared<FaultFileEnv>();
    auto tweak = [ps](VeltoDBOptions& o) { o.page_size = ps; };
    auto db = must_open(env, tweak);
    ASSERT_TRUE(db);
    auto body = [](int i) { return Value::Text(std::string(40 + i % 70, char('a' + i % 26))); };
    int next_id = 1;
    auto insert = [&](const char* table, int count) {
      for (int i = 0; i < count; ++i, ++next_id)
        must_run(*db, std::string("INSERT INTO ") + table + " VALUES ($1, $2)",
                 {Value::Integer(next_id), body(next_id)});
    };
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"create",
         [&] {
           must_run(*db, "CREATE TABLE a_first (id INTEGER PRIMARY KEY, body TEXT)");
           must_run(*db, "CREATE TABLE m_mid (id INTEGER PRIMARY KEY, body TEXT)");
           must_run(*db, "CREATE INDEX m_body ON m_mid (body)");
           must_run(*db, "CREATE TABLE z_last (id INTEGER PRIMARY KEY, body TEXT)");
           insert("a_first", 5);
           insert("m_mid", 120);
           insert("z_last", 7);
         }},
        {"append to the middle table", [&] { insert("m_mid", 40); }},
        {"append to every table",
         [&] {
           insert("a_first", 3);
           insert("m_mid", 3);
           insert("z_last", 3);
         }},
        {"nothing changed", [] {}},
        {"update rows in the middle",
         [&] {
           must_run(*db, "UPDATE m_mid SET body = 'changed' WHERE id = 20 OR id = 21 OR id = 90");
         }},
        {"delete rows",
         [&] {
           must_run(*db, "DELETE FROM m_mid WHERE id > 30 AND id < 40");
           must_run(*db, "DELETE FROM a_first WHERE id = 1");
         }},
        {"rolled back work",
         [&] {
           must_run(*db, "BEGIN");
           insert("m_mid", 5);
           must_run(*db, "DELETE FROM m_mid WHERE id = 50");
           must_run(*db, "ROLLBACK");
         }},
        // A checkpoint while a deleting transaction is open writes the
        // versions with their deleted_txn; the rollback clears it again.
        {"checkpoint inside a deleting transaction",
         [&] {
           must_run(*db, "BEGIN");
           must_run(*db, "DELETE FROM m_mid WHERE id > 60 AND id < 64");
         }},
        {"after its rollback", [&] { must_run(*db, "ROLLBACK"); }},
        {"reopen",
         [&] {
           db.reset();
           db = must_open(env, tweak);
           insert("m_mid", 2);
         }},
        {"after the reopen", [&] { insert("m_mid", 4); }},
        {"alter table", [&] { must_run(*db, "ALTER TABLE m_mid ADD COLUMN extra TEXT"); }},
        {"drop and create again",
         [&] {
           must_run(*db, "DROP TABLE z_last");
           must_run(*db, "CREATE TABLE z_last (id INTEGER PRIMARY KEY, body TEXT)");
           // Row ids and bodies as before, created by other transactions.
           next_id = 1;
           insert("z_last", 7);
           next_id = 1000;
         }},
        {"shrink", [&] { must_run(*db, "DELETE FROM m_mid WHERE id > 5"); }},
    };
    for (const auto& [name, step] : steps) {
      SCOPED_TRACE(name);
      step();
      ASSERT_TRUE(db->checkpoint().ok());
      expect_finished_layout(*env, *db, ps);
    }
    const Lines before = dump(*db);
    db.reset();
    env->crash(FaultFileEnv::Unsynced::Drop);
    db = must_open(env, tweak);
    ASSERT_TRUE(db);
    EXPECT_EQ(dump(*db), before);
  }
}

// Table t with 2000 rows of 500-byte bodies (about 1 MB of snapshot), in one
// transaction.
void make_large_table(VeltoDB& db) {
  must_run(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
  must_run(db, "BEGIN");
  for (int i = 1; i <= 2000; ++i)
    must_run(db, "INSERT INTO t VALUES ($1, $2)",
             {Value::Integer(i), Value::Text(std::string(500, 'r'))});
  must_run(db, "COMMIT");
}

// Rows appended to a large table change only the pages at the end: the
// checkpoint writes those, the length on page 1 and the log, not the rest.
TEST(Checkpoint, AppendingRowsWritesOnlyTheChangedPages) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = must_open(env);
  ASSERT_TRUE(db);
  make_large_table(*db);
  ASSERT_TRUE(db->checkpoint().ok());
  const size_t snapshot_bytes = env->contents(kDbPath)->size();
  ASSERT_GT(snapshot_bytes, size_t(250) * 4096);

  for (int i = 2001; i <= 2010; ++i)
    must_run(*db, "INSERT INTO t VALUES ($1, $2)",
             {Value::Integer(i), Value::Text(std::string(500, 's'))});
  const uint64_t before = env->bytes_written();
  ASSERT_TRUE(db->checkpoint().ok());
  const uint64_t written = env->bytes_written() - before;
  expect_finished_layout(*env, *db, 4096);
  // About 5 KB of new rows: a few pages (some twice, staged and in place),
  // the trailer and the log record; far from the 1 MB snapshot.
  EXPECT_LT(written, uint64_t(12) * 4096)
      << written << " bytes written for a " << snapshot_bytes << "-byte file";
}

// A store opened from its page file holds the memo of the text it read, and
// the first checkpoint after the open writes the bytes a full write gives
// while leaving the pages that hold unchanged rows alone.
TEST(Checkpoint, FirstCheckpointAfterOpenCopiesTheRowsItRead) {
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = must_open(env);
    make_large_table(*db);
    ASSERT_TRUE(db->checkpoint().ok());
  }
  auto db = must_open(env);
  ASSERT_TRUE(db);
  ASSERT_TRUE(state_of(*db).snapshot_memo);
  EXPECT_EQ(state_of(*db).snapshot_memo->tables.count("t"), 1u);
  for (int i = 2001; i <= 2010; ++i)
    must_run(*db, "INSERT INTO t VALUES ($1, $2)",
             {Value::Integer(i), Value::Text(std::string(500, 's'))});
  const uint64_t before = env->bytes_written();
  ASSERT_TRUE(db->checkpoint().ok());
  EXPECT_LT(env->bytes_written() - before, uint64_t(12) * 4096);
  expect_finished_layout(*env, *db, 4096);
  const Lines rows = dump(*db);
  db.reset();
  db = must_open(env);
  ASSERT_TRUE(db);
  EXPECT_EQ(dump(*db), rows);
}

// A change near the start moves every later page: more is staged than the
// checkpoint keeps in memory, so the images are read back from the staging
// area to be written into place. The result is still the finished layout,
// and it survives a crash right after the checkpoint.
TEST(Checkpoint, ChangeNearTheStartStagesMoreThanItKeepsInMemory) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = must_open(env);
  ASSERT_TRUE(db);
  must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
  must_run(*db, "BEGIN");
  for (int i = 1; i <= 4000; ++i)
    must_run(*db, "INSERT INTO t VALUES ($1, $2)",
             {Value::Integer(i), Value::Text(std::string(500, char('a' + i % 26)))});
  must_run(*db, "COMMIT");
  ASSERT_TRUE(db->checkpoint().ok());
  const size_t file_bytes = env->contents(kDbPath)->size();
  ASSERT_GT(file_bytes, size_t(2) << 20);

  must_run(*db, "UPDATE t SET body = 'moved' WHERE id = 1");
  const uint64_t before = env->bytes_written();
  ASSERT_TRUE(db->checkpoint().ok());
  // Every page staged and then written into place.
  EXPECT_GT(env->bytes_written() - before, uint64_t(2) * (file_bytes - 2 * 4096));
  expect_finished_layout(*env, *db, 4096);

  const Lines expected = dump(*db);
  db.reset();
  env->crash(FaultFileEnv::Unsynced::Drop);
  db = must_open(env);
  ASSERT_TRUE(db);
  EXPECT_EQ(dump(*db), expected);
}

// On real files: rewrites that move most of the text (a version near the
// start replaced), each followed by a small change, keep the finished
// layout, and the store reopens with everything.
// A store in a fresh directory on the real file system (removed with it).
struct RealStore {
  RealStore() {
    char tmpl[] = "/tmp/checkpoint_real_XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/store.db";
  }
  ~RealStore() { std::filesystem::remove_all(dir); }
  base::Bytes page_file() const {
    std::ifstream in(path, std::ios::binary);
    return base::Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::unique_ptr<VeltoDB> open(const std::function<void(VeltoDBOptions&)>& tweak = {}) const {
    VeltoDBOptions o;
    o.path = path;
    if (tweak) tweak(o);
    auto r = VeltoDB::open(std::move(o));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).value() : nullptr;
  }
  std::string dir, path;
};

TEST(Checkpoint, RewritesOnRealFilesKeepTheFinishedLayout) {
  const RealStore store;
  auto read_file = [&] { return store.page_file(); };
  auto open_real = [&] { return store.open(); };
  Lines expected;
  {
    auto db = open_real();
    ASSERT_TRUE(db);
    must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
    must_run(*db, "BEGIN");
    for (int i = 1; i <= 120; ++i)
      must_run(*db, "INSERT INTO t VALUES ($1, $2)",
               {Value::Integer(i), Value::Text(std::string(3000, char('a' + i % 26)))});
    must_run(*db, "COMMIT");
    ASSERT_TRUE(db->checkpoint().ok());
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // The first row's new version moves to the end: every page after it
      // changes.
      must_run(*db, "UPDATE t SET body = $1 WHERE id = $2",
               {Value::Text(std::string(2000 + round, 'u')), Value::Integer(round + 1)});
      ASSERT_TRUE(db->checkpoint().ok());
      must_run(*db, "INSERT INTO t VALUES ($1, 'after')", {Value::Integer(1000 + round)});
      ASSERT_TRUE(db->checkpoint().ok());
      expect_finished_layout(read_file(), *db, 4096);
    }
    must_run(*db, "UPDATE t SET body = 'last' WHERE id = 50");
    ASSERT_TRUE(db->checkpoint().ok());
    expected = dump(*db);
  }
  auto again = open_real();
  ASSERT_TRUE(again);
  expect_finished_layout(read_file(), *again, 4096);  // before any query moves the counters
  EXPECT_EQ(dump(*again), expected);
}

// The real file system, except that writes to the page file made from any
// thread but the one that opened the environment fail while `fail_helper`
// is set: the step an automatic checkpoint hands to its helper thread.
class HelperWritesFailEnv final : public FileEnv {
 public:
  explicit HelperWritesFailEnv(std::string page_file) : page_file_(std::move(page_file)) {}
  std::atomic<bool> fail_helper{false};
  std::atomic<int> helper_failures{0};

  DbResult<OpenedFile> open_file(const std::string& path) override {
    BASE_ASSIGN_OR_RETURN(OpenedFile opened, FileEnv::posix().open_file(path));
    if (path == page_file_) opened.file = std::make_unique<Guarded>(*this, std::move(opened.file));
    return opened;
  }
  bool exists(const std::string& path) override { return FileEnv::posix().exists(path); }
  DbResult<void> create_dirs(const std::string& path) override {
    return FileEnv::posix().create_dirs(path);
  }
  DbResult<void> sync_dir(const std::string& path) override {
    return FileEnv::posix().sync_dir(path);
  }

 private:
  class Guarded final : public File {
   public:
    Guarded(HelperWritesFailEnv& env, std::unique_ptr<File> f) : env_(env), f_(std::move(f)) {}
    DbResult<size_t> read_at(uint64_t o, std::span<uint8_t> b) override {
      return f_->read_at(o, b);
    }
    DbResult<void> write_at(uint64_t o, base::ByteView d) override {
      if (env_.fail_helper && std::this_thread::get_id() != env_.owner_) {
        ++env_.helper_failures;
        return base::err(DbError::io(EIO));
      }
      return f_->write_at(o, d);
    }
    DbResult<uint64_t> length() override { return f_->length(); }
    DbResult<void> truncate(uint64_t l) override { return f_->truncate(l); }
    DbResult<void> sync_data() override { return f_->sync_data(); }
    DbResult<void> sync_all() override { return f_->sync_all(); }

   private:
    HelperWritesFailEnv& env_;
    std::unique_ptr<File> f_;
  };

  std::string page_file_;
  std::thread::id owner_ = std::this_thread::get_id();
};

// Automatic checkpoints that finish on a helper thread, on real files: the
// handle goes on committing while one runs, the next checkpoint and the
// handle's drop wait for it, and a helper that fails leaves the staged copy
// for the next checkpoint, or for open, to write into place. Nothing
// committed is lost either way.
TEST(Checkpoint, AutomaticCheckpointFinishedOnAHelperThread) {
  for (const char* variant : {"ok", "helper fails, then checkpoint", "helper fails, then reopen"}) {
    SCOPED_TRACE(variant);
    const std::string v = variant;
    const RealStore store;
    auto env = std::make_shared<HelperWritesFailEnv>(store.path);
    auto read_file = [&] { return store.page_file(); };
    auto open_real = [&] {
      return store.open([&](VeltoDBOptions& o) {
        o.file_env = env;
        o.background_promote = true;
      });
    };
    auto db = open_real();
    ASSERT_TRUE(db);
    must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)");
    env->fail_helper = v != "ok";
    int id = 0, handed_over = 0;
    uint64_t last_size = state_of(*db).wal->size();
    while (handed_over < 3) {
      // Rows of different sizes, so that some checkpoints rewrite pages
      // the snapshot already had and others only add pages.
      must_run(
          *db, "INSERT INTO t VALUES ($1, $2)",
          {Value::Integer(++id), Value::Blob(base::Bytes(3000 + (id % 5) * 4000, uint8_t(id)))});
      const uint64_t size = state_of(*db).wal->size();
      if (size < last_size) {
        // An automatic checkpoint ran; its last step went to a helper.
        EXPECT_NE(state_of(*db).pending_promote, nullptr);
        ++handed_over;
      }
      last_size = size;
      ASSERT_LT(id, 1000);
    }
    ASSERT_NE(state_of(*db).pending_promote, nullptr);
    must_run(*db, "INSERT INTO t VALUES ($1, NULL)", {Value::Integer(++id)});
    const Lines expected = dump(*db);
    if (v == "helper fails, then reopen") {
      db.reset();  // waits for the helper
      EXPECT_GT(env->helper_failures.load(), 0);
      env->fail_helper = false;
      db = open_real();
      ASSERT_TRUE(db);
      // Open replayed the log and checkpointed; that checkpoint's last step
      // runs on a helper too.
      EXPECT_NE(state_of(*db).pending_promote, nullptr);
      ASSERT_TRUE(finish_background_promote(state_of(*db)).ok());
    } else {
      ASSERT_TRUE(db->checkpoint().ok());
      EXPECT_EQ(state_of(*db).pending_promote, nullptr);
      EXPECT_EQ(env->helper_failures.load() > 0, v != "ok");
    }
    expect_finished_layout(read_file(), *db, 4096);
    EXPECT_EQ(dump(*db), expected);
    db.reset();
    env->fail_helper = false;
    db = open_real();
    ASSERT_TRUE(db);
    EXPECT_EQ(dump(*db), expected);
  }
}

TEST(Checkpoint, StagedCopyIsCurrentOnlyOnceTheLogWasEmptied) {
  StagedSnapshot s;
  s.lsn = 10;
  auto recs = [](std::vector<uint64_t> lsns) {
    std::vector<WalRecord> out;
    for (uint64_t l : lsns) out.push_back({l, {WalPayload::Commit{2}}});
    return out;
  };
  EXPECT_TRUE(staged_snapshot_is_current(s, {}));                // emptied, record not yet durable
  EXPECT_TRUE(staged_snapshot_is_current(s, recs({10})));        // the Checkpoint record itself
  EXPECT_TRUE(staged_snapshot_is_current(s, recs({11, 12})));    // emptied, work logged since
  EXPECT_FALSE(staged_snapshot_is_current(s, recs({3, 4, 9})));  // the old log is still there
}

// Every committed row, by id, as the test's model of the database.
void expect_rows(VeltoDB& db, int expected_count) {
  auto r = must_run(db, "SELECT id FROM t ORDER BY id");
  ASSERT_EQ(r.rows.size(), size_t(expected_count));
  for (int i = 0; i < expected_count; ++i) EXPECT_EQ(r.rows[i][0], Value::Integer(i + 1));
  EXPECT_TRUE(indexes_equal_rebuild(state_of(db)));
}

// Calls attempt(op, nth, more) for the 1st, 2nd, ... call of each of `ops`
// failing, until the attempt clears `more` (its action made fewer calls of
// that operation); each operation must have failed at least once.
template <typename Attempt>
void sweep_failure_points(std::initializer_list<Op> ops, Attempt attempt) {
  for (Op op : ops) {
    uint64_t swept = 0;
    for (uint64_t nth = 1;; ++nth, ++swept) {
      SCOPED_TRACE(std::string("op ")
                       .append(std::to_string(int(op)))
                       .append(" call ")
                       .append(std::to_string(nth)));
      bool more = true;
      attempt(op, nth, more);
      if (!more || ::testing::Test::HasFatalFailure()) break;
    }
    EXPECT_GT(swept, 0u) << "no failure point reached for op " << int(op);
  }
}

// An I/O error at any write, truncation or sync of a checkpoint (not a
// crash: the handle goes on) loses no committed row, whether the handle
// keeps logging after the failure, checkpoints again, or is reopened.
TEST(Checkpoint, FailureAtAnyStepLosesNothing) {
  // A checkpoint asked for also cuts the log file and syncs the cut.
  sweep_failure_points(
      {Op::Write, Op::Truncate, Op::SyncData, Op::SyncAll}, [](Op op, uint64_t nth, bool& more) {
        auto env = std::make_shared<FaultFileEnv>();
        auto db = must_open(env);
        ASSERT_TRUE(db);
        must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
        must_run(*db, "CREATE INDEX t_body ON t (body)");
        int rows = 0;
        for (; rows < 5; ++rows)
          must_run(*db, "INSERT INTO t VALUES ($1, $2)",
                   {Value::Integer(rows + 1), Value::Text(std::string(3000, 'a'))});
        ASSERT_TRUE(db->checkpoint().ok());
        for (; rows < 10; ++rows)
          must_run(*db, "INSERT INTO t VALUES ($1, $2)",
                   {Value::Integer(rows + 1), Value::Text(std::string(3000, 'b'))});

        env->fail(op, nth, EIO);
        const uint64_t before = env->calls(op);
        bool failed = !db->checkpoint().ok();
        const bool reached = env->calls(op) >= before + nth;
        env->clear_failures();
        if (!reached) {
          EXPECT_FALSE(failed);
          more = false;  // the checkpoint makes fewer calls of this operation
          return;
        }
        // Keep working: these commits must survive as well.
        for (int i = 0; i < 3; ++i, ++rows)
          must_run(*db, "INSERT INTO t VALUES ($1, 'c')", {Value::Integer(rows + 1)});
        expect_rows(*db, rows);
        db.reset();
        env->crash(FaultFileEnv::Unsynced::Drop);
        auto again = must_open(env);
        ASSERT_TRUE(again);
        expect_rows(*again, rows);

        // The same failure, then another checkpoint in the same handle.
        auto env2 = std::make_shared<FaultFileEnv>();
        auto db2 = must_open(env2);
        must_run(*db2, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
        for (int i = 0; i < 5; ++i)
          must_run(*db2, "INSERT INTO t VALUES ($1, 'x')", {Value::Integer(i + 1)});
        ASSERT_TRUE(db2->checkpoint().ok());
        must_run(*db2, "INSERT INTO t VALUES (6, 'y')");
        env2->fail(op, nth, EIO);
        (void)db2->checkpoint();
        env2->clear_failures();
        must_run(*db2, "INSERT INTO t VALUES (7, 'z')");
        ASSERT_TRUE(db2->checkpoint().ok());
        expect_finished_layout(*env2, *db2, 4096);
        must_run(*db2, "INSERT INTO t VALUES (8, 'w')");
        db2.reset();
        env2->crash(FaultFileEnv::Unsynced::Drop);
        auto again2 = must_open(env2);
        ASSERT_TRUE(again2);
        expect_rows(*again2, 8);
      });
}

// Such a commit's records never reach the log file: the checkpoint that
// makes them durable starts the log over first. A commit below the limit is
// in the log, synced, when the call returns.
TEST(Checkpoint, CommitThatTheCheckpointMakesDurableIsNeverWrittenToTheLog) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = must_open(env);
  ASSERT_TRUE(db);
  must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, data TEXT)");
  auto holds = [](const std::optional<base::Bytes>& log, const std::string& s) {
    return std::search(log->begin(), log->end(), s.begin(), s.end()) != log->end();
  };
  must_run(*db, "BEGIN");
  must_run(*db, "INSERT INTO t VALUES (1, 'small-marker')");
  must_run(*db, "COMMIT");
  EXPECT_TRUE(holds(env->durable_contents(kLogPath), "small-marker"));

  const uint64_t lsn_before = state_of(*db).wal->next_lsn();
  must_run(*db, "BEGIN");
  for (int id = 2; id <= 40; ++id)
    must_run(*db, "INSERT INTO t VALUES ($1, $2)",
             {Value::Integer(id), Value::Text("big-marker" + std::string(8000, 'x'))});
  must_run(*db, "COMMIT");
  EXPECT_FALSE(holds(env->contents(kLogPath), "big-marker"));
  // The log holds only the Checkpoint record, whose lsn comes after the
  // transaction's records.
  auto records = state_of(*db).wal->read_all();
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_GT(records->front().lsn, lsn_before + 40);
  db.reset();
  env->crash(FaultFileEnv::Unsynced::Drop);
  auto again = must_open(env);
  ASSERT_TRUE(again);
  expect_rows(*again, 40);
}

// A commit that brings the log to the limit is made durable by the
// automatic checkpoint that follows in the same call rather than by a sync of
// the log. When that checkpoint fails at any write, truncation or sync, the
// call still leaves the transaction durable exactly as the handle shows it:
// after a crash that drops every unsynced byte the reopened store holds the
// rows the handle held, whether the COMMIT reported success or not.
TEST(Checkpoint, CommitWhoseAutomaticCheckpointFailsIsStillDurable) {
  const Value blob = Value::Blob(base::Bytes(8000, 9));
  // The automatic checkpoint makes no full sync: it writes over the log's
  // frames, and the page file's cut needs no sync.
  sweep_failure_points(
      {Op::Write, Op::Truncate, Op::SyncData}, [&](Op op, uint64_t nth, bool& more) {
        auto env = std::make_shared<FaultFileEnv>();
        auto db = must_open(env);
        ASSERT_TRUE(db);
        must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB)");
        must_run(*db, "INSERT INTO t VALUES (1, NULL)");
        must_run(*db, "BEGIN");
        for (int id = 2; id <= 41; ++id)
          must_run(*db, "INSERT INTO t VALUES ($1, $2)", {Value::Integer(id), blob});

        env->fail(op, nth, EIO);
        const uint64_t before = env->calls(op);
        const bool committed = db->execute("COMMIT").ok();
        const bool reached = env->calls(op) >= before + nth;
        env->clear_failures();
        EXPECT_FALSE(db->in_transaction());
        const size_t shown = must_run(*db, "SELECT id FROM t").rows.size();
        if (committed) {
          EXPECT_EQ(shown, 41u);
        }
        db.reset();
        env->crash(FaultFileEnv::Unsynced::Drop);
        auto again = must_open(env);
        ASSERT_TRUE(again);
        expect_rows(*again, int(shown));
        if (!reached) {
          EXPECT_TRUE(committed);
          more = false;  // the COMMIT makes fewer calls of this operation
        }
      });
}

TEST(Checkpoint, OpenFinishesACurrentStagedCopyAndCutsAStaleOne) {
  // Build the two states by stopping a checkpoint right after step 1 (the
  // write of the Checkpoint record over the log fails: stale copy) and right
  // after step 2 (the first write into pages 1..n fails: current copy).
  for (bool current : {false, true}) {
    SCOPED_TRACE(current ? "current" : "stale");
    auto env = std::make_shared<FaultFileEnv>();
    base::Bytes finished_before;
    {
      auto db = must_open(env);
      must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
      must_run(*db, "INSERT INTO t VALUES (1, 'one')");
      ASSERT_TRUE(db->checkpoint().ok());
      finished_before = *env->contents(kDbPath);
      must_run(*db, "INSERT INTO t VALUES (2, 'two')");
      // Writes of this checkpoint: the staged images, the trailer, the
      // Checkpoint record, then the copy into place.
      env->fail(Op::Write, current ? 4 : 3, EIO);
      ASSERT_FALSE(db->checkpoint().ok());
      env->clear_failures();
      // The staging area is still there, past the old snapshot.
      EXPECT_GT(env->contents(kDbPath)->size(), finished_before.size());
    }
    env->crash(FaultFileEnv::Unsynced::Drop);
    auto db = must_open(env, [](VeltoDBOptions& o) { o.auto_checkpoint = false; });
    ASSERT_TRUE(db);
    EXPECT_EQ(dump(*db),
              (Lines{"t: Integer(1) Text(\"one\")", "t: Integer(2) Text(\"two\")", "table t"}));
    base::Bytes file = *env->contents(kDbPath);
    if (current) {
      // Promoted: pages 1..n hold the new snapshot, the file ends after them.
      const uint32_t len = base::get_u32_le(file.data() + 4096 + 12);
      EXPECT_EQ(file.size(), (1 + (len + 4079) / 4080) * 4096u);
      std::string text(reinterpret_cast<const char*>(file.data()) + 4096 + 16,
                       std::min<size_t>(len, 4080));
      EXPECT_NE(text.find("\"two\""), std::string::npos);
    } else {
      EXPECT_EQ(file, finished_before);  // cut back to the old snapshot
    }
  }
}

// A staging area in the earlier form (every page 1..n staged in order, a
// 56-byte "VDBSTAGE" trailer), as a checkpoint of an earlier build may have
// left it, is still finished when it is current.
TEST(Checkpoint, StagingAreaOfTheEarlierFormIsFinished) {
  constexpr size_t ps = 4096;
  auto snapshot_file = [](const std::vector<std::string>& bodies) {
    auto env = std::make_shared<FaultFileEnv>();
    auto db = must_open(env);
    must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
    for (size_t i = 0; i < bodies.size(); ++i)
      must_run(*db, "INSERT INTO t VALUES ($1, $2)",
               {Value::Integer(int32_t(i + 1)), Value::Text(bodies[i])});
    EXPECT_TRUE(db->checkpoint().ok());
    return *env->contents(kDbPath);
  };
  const base::Bytes before = snapshot_file({"one"});
  const base::Bytes after = snapshot_file({"one", "two", std::string(6000, 'x')});
  const uint64_t n = after.size() / ps - 1;
  ASSERT_GE(n, 2u);
  const uint64_t first = std::max<uint64_t>(before.size() / ps, n + 1);
  base::Bytes file = before;
  file.resize(first * ps, 0);
  uint32_t headers_crc = 0;
  for (uint64_t k = 1; k <= n; ++k) {
    file.insert(file.end(), after.begin() + ptrdiff_t(k * ps),
                after.begin() + ptrdiff_t((k + 1) * ps));
    headers_crc = base::crc32_update(headers_crc, base::ByteView(after).subspan(k * ps, 16));
  }
  base::Bytes trailer(ps, 0);
  uint8_t* t = trailer.data() + ps - 56;
  std::memcpy(t, "VDBSTAGE", 8);
  base::put_u64_le(t + 8, base::get_u32_le(after.data() + ps + 12));
  base::put_u64_le(t + 16, 1);  // X: the log below is empty, so the copy is current
  base::put_u64_le(t + 24, first);
  base::put_u64_le(t + 32, n);
  base::put_u64_le(t + 40, before.size());
  base::put_u32_le(t + 48, headers_crc);
  base::put_u32_le(t + 52, base::crc32(base::ByteView(t, 52)));
  file.insert(file.end(), trailer.begin(), trailer.end());

  auto env = std::make_shared<FaultFileEnv>();
  env->put_file(kDbPath, file);
  env->put_file(kLogPath, {});
  auto db = must_open(env, [](VeltoDBOptions& o) { o.auto_checkpoint = false; });
  ASSERT_TRUE(db);
  // Promoted, and cut after page n (the header is the file's own: its store
  // identity is new, since the log beside it held no record).
  const base::Bytes got = *env->contents(kDbPath);
  ASSERT_EQ(got.size(), after.size());
  EXPECT_TRUE(std::equal(got.begin() + ptrdiff_t(ps), got.end(), after.begin() + ptrdiff_t(ps)));
  EXPECT_EQ(state_of(*db).table("t")->rows.size(), 3u);
}

}  // namespace
}  // namespace db_engine
