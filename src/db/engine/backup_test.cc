#include "db/engine/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "db/engine/durability_test_util.h"
#include "db/storage/wal.h"

namespace db_engine {
namespace {

using testing::dump;
using testing::FixedKeyProvider;
using testing::must_open;
using testing::must_run;
namespace fs = std::filesystem;

// A fresh directory on the real file system for the copies.
struct Dir {
  Dir() {
    char tmpl[] = "/tmp/backup_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path); }
  std::string at(const std::string& name) const { return path + "/" + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path;
};

std::unique_ptr<VeltoDB> open_copy(const std::string& path,
                                   std::shared_ptr<KeyProvider> key = nullptr) {
  VeltoDBOptions o;
  o.path = path;
  o.key_provider = std::move(key);
  auto r = VeltoDB::open(std::move(o));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : nullptr;
}

// A table of `n` rows with bodies of ~300 bytes (several takes and pages).
void fill(VeltoDB& db, int n) {
  must_run(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
  must_run(db, "CREATE INDEX t_body ON t (body)");
  must_run(db, "CREATE TABLE spare (k TEXT PRIMARY KEY)");
  must_run(db, "BEGIN");
  for (int i = 0; i < n; ++i)
    must_run(
        db, "INSERT INTO t VALUES ($1, $2)",
        {Value::Integer(i), Value::Text(std::string(300, char('a' + i % 26)) + std::to_string(i))});
  must_run(db, "COMMIT");
}

// The copy holds the database as it stood at pin(): changes committed
// between the takes (deletes, updates, inserts, a checkpoint that would
// prune the deleted versions) and a transaction open at pin() that commits
// later are not in it, and the source keeps all of them.
TEST(Backup, CopiesTheSnapshotWhileTheDatabaseChangesBetweenTakes) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = must_open(env);
  ASSERT_TRUE(db);
  fill(*db, 3000);
  must_run(*db, "BEGIN");
  must_run(*db, "INSERT INTO t VALUES (-1, 'open at pin')");

  const Dir dir;
  auto b = Backup::create(*db, dir.at("copy.db"));
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  (*b)->pin(*db);
  must_run(*db, "COMMIT");  // committed after pin: not in the copy
  int step = 0;
  for (bool more = true; more; ++step) {
    auto taken = (*b)->take(*db);
    ASSERT_TRUE(taken.ok()) << taken.error().to_string();
    more = *taken;
    ASSERT_TRUE((*b)->write().ok());
    // Between takes the database keeps changing, ahead of the cursor and
    // behind it.
    if (step == 1) {
      must_run(*db, "DELETE FROM t WHERE id < 100 OR id > 2900");
      must_run(*db, "UPDATE t SET body = 'changed' WHERE id >= 1000 AND id < 1010");
      must_run(*db, "INSERT INTO t VALUES (5000, 'after pin')");
      ASSERT_TRUE(db->checkpoint().ok());
    }
    if (step == 2) must_run(*db, "DROP INDEX t_body");
  }
  EXPECT_GT(step, 3);
  (*b)->unpin(*db);
  auto stats = (*b)->finish();
  ASSERT_TRUE(stats.ok()) << stats.error().to_string();
  EXPECT_EQ(stats->rows, 3000u);
  EXPECT_EQ(stats->bytes, fs::file_size(dir.at("copy.db")));

  auto copy = open_copy(dir.at("copy.db"));
  ASSERT_TRUE(copy);
  auto rows = must_run(*copy, "SELECT count(*), min(id), max(id) FROM t");
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0].integer_value(), 3000);
  EXPECT_EQ(rows.rows[0][1].integer_value(), 0);
  EXPECT_EQ(rows.rows[0][2].integer_value(), 2999);
  EXPECT_TRUE(must_run(*copy, "SELECT id FROM t WHERE body = 'changed'").rows.empty());
  EXPECT_EQ(must_run(*copy, "SELECT body FROM t WHERE id = 1005").rows[0][0].as_text(),
            std::string(300, char('a' + 1005 % 26)) + "1005");
  // The index of the snapshot is there (it was dropped at the source later)
  // and refuses what its definition refuses.
  EXPECT_EQ(state_of(*copy).catalog.indexes.count("t_body"), 1u);
  EXPECT_TRUE(testing::indexes_equal_rebuild(state_of(*copy)));
  EXPECT_EQ(state_of(*copy).catalog.tables.count("spare"), 1u);
  // No log came with it; the copy writes and reopens as any store.
  must_run(*copy, "INSERT INTO t VALUES (7000, 'in the copy')");
  copy.reset();
  copy = open_copy(dir.at("copy.db"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(must_run(*copy, "SELECT count(*) FROM t").rows[0][0].integer_value(), 3001);

  // The source has every change, and prunes again once unpinned.
  // 0..2999 and -1, less -1..99 and 2901..2999, and 5000.
  const int64_t live = 3001 - 101 - 99 + 1;
  auto src = must_run(*db, "SELECT count(*) FROM t");
  EXPECT_EQ(src.rows[0][0].integer_value(), live);
  ASSERT_TRUE(db->checkpoint().ok());
  size_t versions = state_of(*db).catalog.tables.at("t")->rows.size();
  EXPECT_EQ(versions, size_t(live));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"copy.db", "copy.db.wal"}));
}

// The copy is owner-only and nothing is left beside it but the copy.
TEST(Backup, TheCopyIsOwnerOnlyAndOpensWithTheSameKey) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    auto key = std::make_shared<FixedKeyProvider>(0x42);
    auto env = std::make_shared<FaultFileEnv>();
    auto db = must_open(env, [&](VeltoDBOptions& o) {
      if (sealed) o.key_provider = key;
    });
    ASSERT_TRUE(db);
    fill(*db, 700);
    const Dir dir;
    const mode_t old = ::umask(0);
    auto stats = backup_database(*db, dir.at("copy.db"));
    ::umask(old);
    ASSERT_TRUE(stats.ok()) << stats.error().to_string();
    struct stat st;
    ASSERT_EQ(::stat(dir.at("copy.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"copy.db"});
    auto copy = open_copy(dir.at("copy.db"), sealed ? key : nullptr);
    ASSERT_TRUE(copy);
    EXPECT_EQ(dump(*copy), dump(*db));
    if (sealed) {
      // Without the key the sealed snapshot does not load.
      VeltoDBOptions o;
      o.path = dir.at("copy.db");
      EXPECT_FALSE(VeltoDB::open(std::move(o)).ok());
    }
  }
}

// A destination, or a log beside it, that exists is refused and left as it
// was; a destination that appears during the backup is not replaced.
TEST(Backup, ExistingDestinationsAreRefused) {
  auto db = must_open(std::make_shared<FaultFileEnv>());
  ASSERT_TRUE(db);
  fill(*db, 10);
  const Dir dir;
  for (const std::string& name : {std::string("there.db"), log_path_for("beside.db")}) {
    std::ofstream(dir.at(name)) << "keep";
  }
  for (const std::string& dest : {dir.at("there.db"), dir.at("beside.db")}) {
    auto r = backup_database(*db, dest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), DbError::Kind::Io);
    EXPECT_NE(r.error().detail().find("Backup refused"), std::string::npos)
        << r.error().to_string();
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"beside.db.wal", "there.db"}));

  auto b = Backup::create(*db, dir.at("late.db"));
  ASSERT_TRUE(b.ok());
  (*b)->pin(*db);
  while (true) {
    auto t = (*b)->take(*db);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*b)->write().ok());
    if (!*t) break;
  }
  (*b)->unpin(*db);
  std::ofstream(dir.at("late.db")) << "arrived meanwhile";
  auto r = (*b)->finish();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().detail().find("destination exists"), std::string::npos);
  b->reset();
  std::ifstream in(dir.at("late.db"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "arrived meanwhile");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"beside.db.wal", "late.db", "there.db"}));
}

// A table dropped during the backup fails it, and an abandoned backup
// leaves no file behind and the database pruning again.
TEST(Backup, ADroppedTableFailsTheBackupAndLeavesNothing) {
  auto db = must_open(std::make_shared<FaultFileEnv>());
  ASSERT_TRUE(db);
  fill(*db, 2000);
  const Dir dir;
  auto b = Backup::create(*db, dir.at("copy.db"));
  ASSERT_TRUE(b.ok());
  (*b)->pin(*db);
  ASSERT_TRUE((*b)->take(*db).ok());
  must_run(*db, "DROP TABLE t");
  must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
  auto t = (*b)->take(*db);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), "Transaction conflict: Table 't' was dropped during the backup");
  (*b)->unpin(*db);
  b->reset();
  EXPECT_TRUE(dir.names().empty());
  EXPECT_EQ(state_of(*db).backup_pins, 0u);
}

// A checkpoint taken while a backup is pinned writes the dead versions with
// their marks; the database reopens from it (and its log) with what was live.
TEST(Backup, ACheckpointWhilePinnedReopensWithTheLiveRows) {
  auto env = std::make_shared<FaultFileEnv>();
  auto db = must_open(env);
  ASSERT_TRUE(db);
  fill(*db, 1000);
  const Dir dir;
  auto b = Backup::create(*db, dir.at("copy.db"));
  ASSERT_TRUE(b.ok());
  (*b)->pin(*db);
  must_run(*db, "DELETE FROM t WHERE id < 500");
  must_run(*db, "UPDATE t SET body = 'new' WHERE id = 700");
  ASSERT_TRUE(db->checkpoint().ok());
  EXPECT_GT(state_of(*db).catalog.tables.at("t")->rows.size(), 501u);
  must_run(*db, "INSERT INTO t VALUES (2000, 'after the checkpoint')");
  (*b)->unpin(*db);
  b->reset();
  const auto expected = dump(*db);
  db.reset();
  db = must_open(env);
  ASSERT_TRUE(db);
  EXPECT_EQ(dump(*db), expected);
  EXPECT_EQ(must_run(*db, "SELECT count(*) FROM t").rows[0][0].integer_value(), 501);
}

}  // namespace
}  // namespace db_engine
