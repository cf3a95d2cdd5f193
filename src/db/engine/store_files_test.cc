// Which files a store is: the log found beside the page file (through
// symbolic links to the page file, never through a link at the log's own
// path), tied to its page file by the store identity, and read to its end
// when zeros follow its last frame.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/hex.h"
#include "db/engine/durability_test_util.h"
#include "db/storage/wal.h"
#include "db/storage/wal_scan.h"

namespace db_engine {
namespace {

using namespace db_engine::testing;
namespace fs = std::filesystem;

std::vector<int64_t> ids(VeltoDB& db) {
  std::vector<int64_t> out;
  for (const auto& row : must_run(db, "SELECT id FROM t ORDER BY id").rows)
    out.push_back(row[0].as_integer());
  return out;
}

void insert(VeltoDB& db, int id) {
  must_run(db, "INSERT INTO t VALUES ($1, $2)", {Value::Integer(id), Value::Text("row")});
}

// A crash while appending can leave the log longer than its data (the length
// reached the disk, the bytes did not): the zeros there end the log.
TEST(StoreFiles, ZerosAfterTheLogsLastFrameEndIt) {
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = must_open(env);
    ASSERT_TRUE(db);
    must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    for (int i = 1; i <= 5; ++i) insert(*db, i);
  }  // dropped without a checkpoint
  base::Bytes log = *env->contents(kLogPath);
  log.insert(log.end(), 4096, 0);
  env->put_file(kLogPath, log);
  {
    auto db = open_on(env);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(ids(**db), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    insert(**db, 6);
  }
  env->crash(FaultFileEnv::Unsynced::Drop);
  auto db = open_on(env);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ(ids(**db), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
}

// A log from another store's page file is refused and left as it is, and
// so is, once the page file was opened without it, a log of another name of
// the page file (a hard link) that was never replayed.
TEST(StoreFiles, ALogOfAnotherPageFileIsRefusedAndLeftAlone) {
  auto make = [](const std::shared_ptr<FaultFileEnv>& env, int id) {
    auto db = must_open(env);
    ASSERT_TRUE(db);
    must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    insert(*db, id);
  };
  auto mine = std::make_shared<FaultFileEnv>();
  auto other = std::make_shared<FaultFileEnv>();
  make(mine, 1);
  make(other, 2);
  const base::Bytes foreign = *other->contents(kLogPath);
  mine->put_file(kLogPath, foreign);
  auto refused = open_on(mine);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().to_string().rfind(
          std::string("Storage corruption: Log belongs to another page file: ") + kLogPath, 0),
      0u)
      << refused.error().to_string();
  EXPECT_EQ(*mine->contents(kLogPath), foreign);
}

// The page file's header and its log's first record carry the same
// identity; files made before identities existed hold neither, and open and
// replay as before.
TEST(StoreFiles, StoresMadeBeforeIdentitiesOpenAsBefore) {
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = must_open(env);
    ASSERT_TRUE(db);
    must_run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    insert(*db, 1);
    ASSERT_TRUE(db->checkpoint().ok());
    insert(*db, 2);
    insert(*db, 3);
    EXPECT_TRUE(state_of(*db).pager->store_id().has_value());
  }
  base::Bytes page = *env->contents(kDbPath);
  base::Bytes log = *env->contents(kLogPath);
  WalScan scan = scan_wal(log);
  ASSERT_EQ(scan.stop, WalStop::End);
  ASSERT_TRUE(scan.records.front().store.has_value());
  EXPECT_EQ(*scan.records.front().store,
            *StoreId::from_hex(base::encode_hex(base::ByteView(page).subspan(20, 16))));
  // As an earlier build wrote them: zeros after the header's fields, and
  // records with nothing after their payload.
  std::fill(page.begin() + 20, page.begin() + 40, 0);
  std::string old_log;
  for (const WalRecord& r : scan.records)
    ASSERT_TRUE(append_wal_frame(old_log, r.lsn, r.payload).ok());
  env->put_file(kDbPath, page);
  env->put_file(kLogPath, base::Bytes(old_log.begin(), old_log.end()));
  auto db = open_on(env);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ(ids(**db), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(state_of(**db).pager->store_id().has_value());
  // A damaged record with an intact one behind it is refused as before.
  db->reset();
  base::Bytes bytes(old_log.begin(), old_log.end());
  const WalScan old_scan = scan_wal(bytes, WalScanOptions{false, 0, true});
  ASSERT_GE(old_scan.positions.size(), 3u);
  bytes[old_scan.positions[1].offset + 4] ^= 0x01;
  env->put_file(kLogPath, bytes);
  auto again = open_on(env, [](VeltoDBOptions& o) { o.auto_checkpoint = false; });
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string().rfind("Storage corruption: Log is damaged at offset ", 0), 0u)
      << again.error().to_string();
}

// --- links, on the real file system ------------------------------------------

class StoreLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/store_links_XXXXXX";
    char* d = ::mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir_ = d;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static DbResult<std::unique_ptr<VeltoDB>> open_path(const std::string& path) {
    VeltoDBOptions o;
    o.path = path;
    o.skip_fsync = true;
    return VeltoDB::open(std::move(o));
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A store at `path` with rows 1 and 2 in its log (no checkpoint).
  static void make(const std::string& path) {
    auto db = open_path(path);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    must_run(**db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    insert(**db, 1);
    insert(**db, 2);
  }

  std::string dir_;
};

// A symbolic link at the log's path is refused before anything is read or
// written through it, whether its target exists or not.
TEST_F(StoreLinks, ALogThatIsASymbolicLinkIsRefusedAndItsTargetLeftAlone) {
  const std::string store = dir_ + "/store.db";
  make(store);
  const std::string log = store + ".wal";
  const std::string precious = dir_ + "/precious";
  write(precious, "bytes that are no log frames");
  for (bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "link to a file" : "link to nothing");
    fs::remove(log);
    const std::string target = target_exists ? precious : dir_ + "/missing";
    fs::create_symlink(target, log);
    auto db = open_path(store);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().to_string().rfind("I/O error: Log is a symbolic link: " + log, 0), 0u)
        << db.error().to_string();
    EXPECT_EQ(db.error().os_error(), ELOOP);
    EXPECT_EQ(read(precious), "bytes that are no log frames");
    EXPECT_FALSE(fs::exists(dir_ + "/missing"));
    EXPECT_TRUE(fs::is_symlink(log));
  }
}

// A page file named through symbolic links (relative, chained) is the file
// they lead to, and its log lies beside it.
TEST_F(StoreLinks, APageFileThroughLinksHasItsLogBesideTheRealFile) {
  fs::create_directories(dir_ + "/real");
  fs::create_symlink("real/store.db", dir_ + "/alias.db");
  fs::create_symlink(dir_ + "/alias.db", dir_ + "/alias2");
  make(dir_ + "/alias2");  // made through both links: the file is created at the end
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ + "/real/store.db")));
  EXPECT_TRUE(fs::exists(dir_ + "/real/store.db.wal"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/alias.db.wal")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/alias2.wal")));
  {
    auto db = open_path(dir_ + "/alias.db");
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(ids(**db), (std::vector<int64_t>{1, 2}));
    insert(**db, 3);
  }
  auto db = open_path(dir_ + "/real/store.db");
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ(ids(**db), (std::vector<int64_t>{1, 2, 3}));
}

// A hard link gives the page file a second name with a log of its own. Once
// the page file was opened under the other name, the first name's log,
// never replayed, is refused instead of replayed over the newer snapshot.
TEST_F(StoreLinks, ALogOfAnotherNameOfThePageFileIsNeverReplayedOverIt) {
  const std::string a = dir_ + "/a.db", b = dir_ + "/b.db";
  {
    auto db = open_path(a);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    must_run(**db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    ASSERT_TRUE((*db)->checkpoint().ok());
    insert(**db, 1);  // in a.db.wal only
  }
  fs::create_hard_link(a, b);
  {
    auto db = open_path(b);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(ids(**db), std::vector<int64_t>{});
    insert(**db, 2);
    must_run(**db, "UPDATE t SET v = 'newer'");
    ASSERT_TRUE((*db)->checkpoint().ok());
  }
  const std::string stale = read(a + ".wal");
  auto refused = open_path(a);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string().rfind(
                "Storage corruption: Log belongs to another page file: " + a + ".wal", 0),
            0u)
      << refused.error().to_string();
  EXPECT_EQ(read(a + ".wal"), stale);
  auto db = open_path(b);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ(ids(**db), (std::vector<int64_t>{2}));
}

}  // namespace
}  // namespace db_engine
