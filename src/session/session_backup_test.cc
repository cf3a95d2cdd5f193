#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "session/session_engine.h"
#include "session/store_dir_testing.h"
#include "session/store_options.h"

namespace session_engine {
namespace {

using db_engine::Value;
namespace fs = std::filesystem;

template <typename T>
T val(SessionResult<T>&& r) {
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

base::Bytes B(const std::string& s) {
  return base::to_bytes(s);
}

// The peer of round r's k-th record, and its record.
std::string peer(int r, int k) {
  std::string s = "r";
  s += std::to_string(r);
  s += '-';
  s += std::to_string(k);
  return s;
}
base::Bytes record(int r) {
  std::string s = "round ";
  s += std::to_string(r);
  s.append(300, 'x');
  return B(s);
}

class BackupTest : public StoreDirTest {
 protected:
  BackupTest() : StoreDirTest("session_backup_test") {}
  std::unique_ptr<SessionEngine> open(const std::string& name,
                                      std::string_view passphrase = "pass") {
    return val(SessionEngine::open(file_store_options(at(name)), passphrase, {}));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A backup taken while another thread puts and flushes holds every record
// flushed before the call, and opens on its own with the passphrase.
TEST_F(BackupTest, HoldsEveryRecordFlushedBeforeTheCallWhileAnotherThreadFlushes) {
  auto e = open("store.db");
  ASSERT_TRUE(e->create_session("a", "ident-a").ok());
  ASSERT_TRUE(
      e->save_device_state("a", "dev", 7, B(std::string(32, 'n')), B(std::string(32, 'i'))).ok());
  for (int i = 0; i < 3000; ++i)
    ASSERT_TRUE(
        e->put_signal_session("a", "base" + std::to_string(i), B(std::string(200, 'b'))).ok());
  ASSERT_EQ(val(e->flush_all()), 3000u);

  // Round r puts 40 new peers and overwrites "hot" with r, then flushes;
  // `flushed` counts the rounds whose flush has returned.
  std::atomic<int> flushed{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int r = 0; !stop; ++r) {
      for (int k = 0; k < 40; ++k) (void)e->put_signal_session("a", peer(r, k), record(r));
      (void)e->put_signal_session("a", "hot", B(std::to_string(r)));
      if (!e->flush_account("a").ok()) return;
      flushed = r + 1;
    }
  });
  while (flushed < 5) std::this_thread::yield();
  const int before = flushed;
  auto stats = e->backup(at("copy.db"));
  const int after = flushed;
  stop = true;
  writer.join();
  ASSERT_TRUE(stats.ok()) << stats.error().to_string();
  EXPECT_GT(after, before) << "the writer made no progress during the backup";

  auto copy = open("copy.db");
  for (int r = 0; r < before; ++r)
    for (int k = 0; k < 40; ++k) {
      auto got = val(copy->get_signal_session("a", peer(r, k)));
      ASSERT_TRUE(got) << peer(r, k);
      EXPECT_EQ(*got, record(r));
    }
  EXPECT_EQ(*val(copy->get_signal_session("a", "base2999")), B(std::string(200, 'b')));
  auto hot = val(copy->get_signal_session("a", "hot"));
  ASSERT_TRUE(hot);
  EXPECT_GE(std::stoi(std::string(hot->begin(), hot->end())), before - 1);
  ASSERT_EQ(val(copy->list_accounts()).size(), 1u);
  copy.reset();
  auto wrong = SessionEngine::open(file_store_options(at("copy.db")), "other", {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), SessionError::Kind::WrongPassphrase);
}

// close() stops a running backup, which fails and leaves no file; a backup
// asked for after close() is refused.
TEST_F(BackupTest, CloseStopsARunningBackup) {
  auto e = open("store.db");
  ASSERT_TRUE(e->create_session("a", "ident-a").ok());
  for (int i = 0; i < 20000; ++i)
    ASSERT_TRUE(e->put_signal_session("a", peer(0, i), B(std::string(500, 'v'))).ok());
  ASSERT_EQ(val(e->flush_all()), 20000u);
  std::atomic<bool> started{false};
  std::optional<SessionResult<db_engine::BackupStats>> result;
  std::thread t([&] { result.emplace(e->backup(at("copy.db"), [&] { started = true; })); });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(val(e->close()), 0u);
  t.join();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().to_string(),
            "Database error: Transaction conflict: Backup stopped: the store was closed");
  auto again = e->backup(at("copy.db"));
  ASSERT_FALSE(again.ok());
  e.reset();
  EXPECT_EQ(names(), (std::vector<std::string>{"store.db", "store.db.wal"}));
}

// Every sealed record opened with the passphrase's key: counts per table,
// each record that does not open named with why, a wrong passphrase told
// apart from damage.
TEST_F(BackupTest, CheckSealedRecordsNamesEachRecordThatDoesNotOpen) {
  {
    auto e = open("store.db");
    for (const char* a : {"a", "b"}) {
      ASSERT_TRUE(e->create_session(a, std::string("ident-") + a).ok());
      ASSERT_TRUE(
          e->save_device_state(a, "dev", 7, B(std::string(32, 'n')), B(std::string(32, 'i'))).ok());
      for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(e->put_signal_session(a, "p" + std::to_string(i), B("record")).ok());
    }
    ASSERT_EQ(val(e->flush_all()), 8u);
    auto prekey = val(e->seal("a", kPurposePrekey, "5", B("prekey")));
    ASSERT_TRUE(e->file_db()
                    ->execute_params("INSERT INTO prekeys VALUES ('a', 5, $1, FALSE, 0)",
                                     {Value::Blob(prekey)})
                    .ok());
    ASSERT_TRUE(e->close().ok());
  }
  auto db = db_engine::VeltoDB::open(file_store_options(at("store.db")));
  ASSERT_TRUE(db.ok());
  VeltoBackend store(std::move(db).value());

  auto sound = val(SessionEngine::check_sealed_records(store, "pass"));
  EXPECT_FALSE(sound.wrong_passphrase);
  EXPECT_TRUE(sound.failures.empty());
  ASSERT_EQ(sound.tables.size(), 3u);
  const std::vector<std::tuple<std::string, uint64_t, uint64_t, uint64_t>> want = {
      {"signal_sessions", 8, 8, 8}, {"device_state", 2, 4, 4}, {"prekeys", 1, 1, 1}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sound.tables[i].table, std::get<0>(want[i]));
    EXPECT_EQ(sound.tables[i].rows, std::get<1>(want[i]));
    EXPECT_EQ(sound.tables[i].records, std::get<2>(want[i]));
    EXPECT_EQ(sound.tables[i].opened, std::get<3>(want[i]));
  }

  auto wrong = val(SessionEngine::check_sealed_records(store, "other"));
  // The store's key check refuses the passphrase before any record is tried.
  EXPECT_TRUE(wrong.wrong_passphrase);
  EXPECT_EQ(wrong.records(), 0u);
  EXPECT_TRUE(wrong.failures.empty());

  // One bit of a signal record's ciphertext flipped, a device key cut short.
  auto sealed = store.read(
      "SELECT encrypted_session FROM signal_sessions WHERE account_id = 'b' AND peer_id = 'p2'",
      {});
  ASSERT_TRUE(sealed.ok());
  base::Bytes flipped = sealed->rows.at(0).at(0).as_blob();
  flipped[20] ^= 0x01;
  ASSERT_TRUE(store
                  .write("UPDATE signal_sessions SET encrypted_session = $1 WHERE "
                         "account_id = 'b' AND peer_id = 'p2'",
                         {Value::Blob(flipped)})
                  .ok());
  ASSERT_TRUE(store
                  .write("UPDATE device_state SET encrypted_identity_key = $1 WHERE "
                         "account_id = 'a'",
                         {Value::Blob(B("short"))})
                  .ok());
  auto damaged = val(SessionEngine::check_sealed_records(store, "pass"));
  EXPECT_FALSE(damaged.wrong_passphrase);
  ASSERT_EQ(damaged.failures.size(), 2u);
  const SealedRecordFailure& f0 = damaged.failures[0];
  EXPECT_EQ(std::tie(f0.table, f0.account_id, f0.subject_kind, f0.subject, f0.column, f0.malformed),
            std::make_tuple(std::string("signal_sessions"), std::string("b"), std::string("peer"),
                            std::string("p2"), std::string("encrypted_session"), false));
  const SealedRecordFailure& f1 = damaged.failures[1];
  EXPECT_EQ(std::tie(f1.table, f1.account_id, f1.subject_kind, f1.subject, f1.column, f1.malformed),
            std::make_tuple(std::string("device_state"), std::string("a"), std::string("device"),
                            std::string("dev"), std::string("encrypted_identity_key"), true));
  EXPECT_EQ(f1.detail, "Serialization error: Sealed record too short");
  EXPECT_EQ(damaged.tables[0].opened, 7u);
  EXPECT_EQ(damaged.tables[1].opened, 3u);
}

}  // namespace
}  // namespace session_engine
