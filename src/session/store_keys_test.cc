// The store's keys end to end: the salted derivation of new stores, records
// bound to their place, the key check, the earlier format (a fixture store
// made by the build before salts), the probe of stores without a check, and
// rekeying, crashes included.
#include "session/store_keys.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/pwhash.h"
#include "db/storage/fault_file_env.h"
#include "db/storage/wal.h"
#include "session/session_engine.h"
#include "session/session_schema.h"
#include "session/session_sql.h"
#include "session/store_dir_testing.h"

namespace session_engine {
namespace {

using db_engine::FaultFileEnv;
using db_engine::Value;

base::Bytes B(std::string_view s) {
  return base::to_bytes(s);
}

base::Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  return base::to_bytes(s);
}

std::string fixture_path(std::string_view name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/') + 1) + "testdata/earlier_format/" + std::string(name);
}

template <typename T>
T val(SessionResult<T>&& r) {
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// What the fixture holds (testdata/earlier_format/make.js): passphrase,
// accounts, the device of alice and the signal records, the last two of
// them only in the log.
constexpr std::string_view kFixturePass = "fixture passphrase";
base::Bytes fixture_record(std::string_view a, std::string_view p, int v) {
  return B(std::string(a) + "/" + std::string(p) + "/v" + std::to_string(v) + "/" +
           std::string(40, 'x'));
}
const std::map<std::pair<std::string, std::string>, base::Bytes>& fixture_records() {
  static const std::map<std::pair<std::string, std::string>, base::Bytes> m = {
      {{"alice", "p1"}, fixture_record("alice", "p1", 1)},
      {{"alice", "p2"}, fixture_record("alice", "p2", 2)},
      {{"alice", "p3"}, fixture_record("alice", "p3", 1)},
      {{"bob", "q1"}, fixture_record("bob", "q1", 1)},
      {{"bob", "q2"}, fixture_record("bob", "q2", 1)},
      {{"bob", "q3"}, fixture_record("bob", "q3", 1)},
  };
  return m;
}

class StoreKeysTest : public StoreDirTest {
 protected:
  StoreKeysTest() : StoreDirTest("store_keys_test") {}
  SessionResult<std::unique_ptr<SessionEngine>> try_open(std::string_view pass) {
    return SessionEngine::open(options(), pass, {});
  }
  std::unique_ptr<SessionEngine> open(std::string_view pass) { return val(try_open(pass)); }

  // The fixture's two files as the store at path_ (on disk, or in env_).
  void place_fixture() {
    const base::Bytes db = read_bytes(fixture_path("store.db"));
    const base::Bytes log = read_bytes(fixture_path("store.db.wal"));
    ASSERT_FALSE(db.empty());
    ASSERT_FALSE(log.empty());
    if (auto* f = dynamic_cast<FaultFileEnv*>(env_.get())) {
      f->put_file(path_, db);
      f->put_file(db_engine::log_path_for(path_), log);
      return;
    }
    std::filesystem::copy_file(fixture_path("store.db"), path_);
    std::filesystem::copy_file(fixture_path("store.db.wal"), db_engine::log_path_for(path_));
  }
  // Both files of the store as they stand.
  std::pair<base::Bytes, base::Bytes> files() const {
    if (auto* f = dynamic_cast<FaultFileEnv*>(env_.get()))
      return {*f->contents(path_),
              f->contents(db_engine::log_path_for(path_)).value_or(base::Bytes())};
    return {read_bytes(path_), read_bytes(db_engine::log_path_for(path_))};
  }
  // Runs `q` on the store's database alone (no session engine).
  std::vector<db_engine::Row> db_rows(std::string_view q, std::vector<Value> params = {}) {
    auto db = db_engine::VeltoDB::open(options());
    if (!db.ok()) throw std::runtime_error(db.error().to_string());
    auto r = (*db)->execute_params(q, params);
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
    return r->rows;
  }
  void db_exec(std::string_view q, std::vector<Value> params = {}) { (void)db_rows(q, params); }

  // Every record the fixture holds reads back from `e`, and alice's device.
  static void expect_fixture_records(SessionEngine& e) {
    for (const auto& [key, want] : fixture_records())
      EXPECT_EQ(val(e.get_signal_session(key.first, key.second)), want)
          << key.first << "/" << key.second;
    auto accounts = val(e.list_accounts());
    ASSERT_EQ(accounts.size(), 2u);
  }
};

std::vector<db_engine::Row> engine_rows(SessionEngine& e, std::string_view q,
                                        std::vector<Value> params = {}) {
  auto r = e.file_db()->execute_params(q, params);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return r->rows;
}

// ---- new stores ----

TEST_F(StoreKeysTest, NewStoreRecordsDoNotOpenUnderTheEarlierDerivation) {
  auto e = open("pass");
  ASSERT_TRUE(e->binds_records());
  ASSERT_TRUE(e->create_session("a", "i").ok());
  ASSERT_TRUE(e->put_signal_session("a", "p", B("record")).ok());
  ASSERT_EQ(val(e->flush_all()), 1u);
  auto sealed = engine_rows(*e, "SELECT encrypted_session FROM signal_sessions")[0][0].as_blob();
  ASSERT_EQ(sealed.size(), 6u + 28u);
  const auto earlier = account_key(earlier_master_key("pass"), "a", kPurposeSignal);
  base::Bytes ad;
  record_ad(kPurposeSignal, "a", "p", ad);
  for (const base::Bytes& with : {base::Bytes(), ad})
    EXPECT_FALSE(vevod_engine::crypto::aes_gcm_decrypt(
                     earlier, vevod_engine::crypto::Nonce12View(sealed.data(), 12),
                     base::ByteView(sealed).subspan(12), with)
                     .ok());
  EXPECT_EQ(val(e->open_sealed("a", kPurposeSignal, "p", sealed)), B("record"));
}

// A record moved to another row (another peer, account or column, or a
// device row whose device id changed) fails authentication where it lands.
TEST_F(StoreKeysTest, RecordMovedToAnotherPlaceFailsToOpen) {
  auto e = open("pass");
  for (const char* a : {"a", "b"}) ASSERT_TRUE(e->create_session(a, a).ok());
  ASSERT_TRUE(e->save_device_state("a", "dev", 1, B("noise-key"), B("identity-key")).ok());
  ASSERT_TRUE(e->put_signal_session("a", "p", B("for p")).ok());
  ASSERT_TRUE(e->put_signal_session("a", "q", B("for q")).ok());
  ASSERT_EQ(val(e->flush_all()), 2u);
  auto sealed_p =
      engine_rows(*e, "SELECT encrypted_session FROM signal_sessions WHERE peer_id = 'p'")[0][0];
  auto device = engine_rows(*e, "SELECT encrypted_noise_key FROM device_state")[0][0].as_blob();

  // The signal record of p, copied over q's row: the same account and key.
  ASSERT_TRUE(e->file_db()
                  ->execute_params("UPDATE signal_sessions SET encrypted_session = $1 WHERE "
                                   "account_id = 'a' AND peer_id = 'q'",
                                   {sealed_p})
                  .ok());
  e.reset();
  e = open("pass");
  auto moved = e->get_signal_session("a", "q");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().kind(), SessionError::Kind::AccessDenied);
  EXPECT_EQ(val(e->get_signal_session("a", "p")), B("for p"));

  struct Case {
    const char* name;
    std::string account, purpose, place;
  } cases[] = {
      {"the right place", "a", std::string(kPurposeDeviceNoise), "dev"},
      {"another device id", "a", std::string(kPurposeDeviceNoise), "dev2"},
      {"another account", "b", std::string(kPurposeDeviceNoise), "dev"},
      {"another column", "a", std::string(kPurposeDeviceIdentity), "dev"},
      {"a signal row", "a", std::string(kPurposeSignal), "dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = e->open_sealed(c.account, c.purpose, c.place, device);
    EXPECT_EQ(r.ok(), &c == cases);
  }
}

// The key check refuses a wrong passphrase on a store that holds nothing
// sealed, accounts or none, and changes neither file.
TEST_F(StoreKeysTest, WrongPassphraseIsRefusedOnAStoreWithoutRecords) {
  for (bool with_account : {false, true}) {
    SCOPED_TRACE(with_account ? "an account" : "no account");
    path_ = dir_ + (with_account ? "/with.db" : "/without.db");
    {
      auto e = open("right");
      if (with_account) {
        ASSERT_TRUE(e->create_session("a", "i").ok());
      }
    }
    const auto before = files();
    auto r = try_open("wrong");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SessionError::Kind::WrongPassphrase);
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(try_open("right").ok());
  }
}

TEST_F(StoreKeysTest, HostChoosesStrongerParametersAndWeakerAreRefused) {
  const KdfParameters strong{uint64_t(96) << 20, 3};
  {
    auto e = val(SessionEngine::open(options(), "pass", {}, &base::mono_now, strong));
    auto row = engine_rows(*e, "SELECT memory_bytes, passes FROM store_keys");
    EXPECT_EQ(*row[0][0].integer_value(), 96 << 20);
    EXPECT_EQ(*row[0][1].integer_value(), 3);
  }
  // An existing store keeps its own parameters whatever an open asks for.
  EXPECT_TRUE(try_open("pass").ok());
  struct Case {
    KdfParameters kdf;
    const char* message;
  } weak[] = {
      {{uint64_t(32) << 20, 2},
       "Serialization error: Key derivation memory must be at least 67108864 bytes (64 MiB)"},
      {{uint64_t(64) << 20, 1}, "Serialization error: Key derivation passes must be at least 2"},
      {{uint64_t(1) << 41, 2},
       "Serialization error: Key derivation memory must be at most 1099511627776 bytes (1 TiB)"},
  };
  path_ = dir_ + "/weak.db";
  for (const Case& c : weak) {
    auto r = SessionEngine::open(options(), "pass", {}, &base::mono_now, c.kdf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

TEST_F(StoreKeysTest, DamagedKeyRowFailsOpenAsCorruption) {
  { open("pass"); }
  db_exec("UPDATE store_keys SET salt = $1", {Value::Blob(base::Bytes(15, 1))});
  auto r = try_open("pass");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Database error: Storage corruption: The store's key parameters are damaged: salt "
            "length");
}

// ---- the earlier format ----

TEST_F(StoreKeysTest, EarlierFormatFixtureOpensReadsEveryRecordAndSurvivesAWrite) {
  place_fixture();
  {
    auto e = open(kFixturePass);
    EXPECT_FALSE(e->binds_records());
    expect_fixture_records(*e);
    auto dev = engine_rows(*e,
                           "SELECT device_id, registration_id, encrypted_noise_key, "
                           "encrypted_identity_key FROM device_state WHERE account_id = 'alice'");
    ASSERT_EQ(dev.size(), 1u);
    EXPECT_EQ(dev[0][0].as_text(), "device-1");
    EXPECT_EQ(*dev[0][1].integer_value(), 4242);
    for (int col : {2, 3})
      EXPECT_EQ(val(e->open_sealed("alice", col == 2 ? kPurposeDeviceNoise : kPurposeDeviceIdentity,
                                   "ignored", dev[0][col].as_blob()))
                    .size(),
                32u);
    ASSERT_TRUE(e->put_signal_session("bob", "q1", B("rewritten")).ok());
    ASSERT_TRUE(e->put_signal_session("alice", "p4", B("new")).ok());
    EXPECT_EQ(val(e->close()), 2u);
  }
  // Still the earlier format: no key row, records sealed as before (the new
  // one opens under the earlier derivation without associated data).
  EXPECT_THROW(db_rows("SELECT * FROM store_keys"), std::runtime_error);
  auto sealed = db_rows("SELECT encrypted_session FROM signal_sessions WHERE peer_id = 'p4'");
  const auto key = account_key(earlier_master_key(kFixturePass), "alice", kPurposeSignal);
  const base::Bytes& s = sealed[0][0].as_blob();
  EXPECT_TRUE(vevod_engine::crypto::aes_gcm_decrypt(key,
                                                    vevod_engine::crypto::Nonce12View(s.data(), 12),
                                                    base::ByteView(s).subspan(12), {})
                  .ok());
  auto e = open(kFixturePass);
  EXPECT_EQ(val(e->get_signal_session("bob", "q1")), B("rewritten"));
  EXPECT_EQ(val(e->get_signal_session("alice", "p4")), B("new"));
  EXPECT_EQ(val(e->get_signal_session("alice", "p3")), fixture_record("alice", "p3", 1));
  e.reset();
  auto wrong = try_open("not the passphrase");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), SessionError::Kind::WrongPassphrase);
}

// A store of the earlier format whose sealed records are only signal
// records, the first of them damaged: the other records decide, and a
// record too short to be sealed is damage, not a sign of a wrong key.
TEST_F(StoreKeysTest, ProbeOfAStoreWithoutACheckLooksPastDamagedRecords) {
  struct Case {
    const char* name;
    std::function<base::Bytes(const base::Bytes&)> damage;
  } cases[] = {
      {"11 bytes", [](const base::Bytes& b) { return base::Bytes(b.begin(), b.begin() + 11); }},
      {"20 bytes", [](const base::Bytes& b) { return base::Bytes(b.begin(), b.begin() + 20); }},
      {"fails authentication",
       [](const base::Bytes& b) {
         base::Bytes d = b;
         d[20] ^= 0x40;
         return d;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    place_fixture();
    // The damaged record is written first, so that it is the table's first row.
    {
      auto opened = db_engine::VeltoDB::open(options());
      ASSERT_TRUE(opened.ok());
      auto& db = *opened;
      ASSERT_TRUE(db->execute("DELETE FROM device_state").ok());
      auto all = db->execute("SELECT * FROM signal_sessions");
      ASSERT_TRUE(all.ok());
      ASSERT_EQ(all->rows.size(), fixture_records().size());
      ASSERT_TRUE(db->execute("DELETE FROM signal_sessions").ok());
      all->rows[0][2] = Value::Blob(c.damage(all->rows[0][2].as_blob()));
      for (const auto& row : all->rows)
        ASSERT_TRUE(db->execute_params(sql::kInsertSignal, row).ok());
    }
    auto first = db_rows("SELECT account_id, peer_id FROM signal_sessions LIMIT 1");
    ASSERT_EQ(first.size(), 1u);
    auto wrong = try_open("wrong");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), SessionError::Kind::WrongPassphrase);
    auto e = open(kFixturePass);
    EXPECT_FALSE(e->get_signal_session(first[0][0].as_text(), first[0][1].as_text()).ok());
    size_t opened = 0;
    for (const auto& [key, want] : fixture_records()) {
      if (key.first == first[0][0].as_text() && key.second == first[0][1].as_text()) continue;
      EXPECT_EQ(val(e->get_signal_session(key.first, key.second)), want);
      ++opened;
    }
    EXPECT_EQ(opened, fixture_records().size() - 1);
  }
}

// A store of the earlier format with accounts but no sealed record gets a
// key check of its own format on its first open: the wrong passphrase is
// refused from then on, and its records stay in the earlier format.
TEST_F(StoreKeysTest, EarlierFormatStoreWithoutRecordsGetsACheckOfItsOwnFormat) {
  {
    // What the build before salts left after creating an account.
    auto opened = db_engine::VeltoDB::open(options());
    ASSERT_TRUE(opened.ok());
    auto& db = *opened;
    ASSERT_TRUE(create_schema(*db).ok());
    ASSERT_TRUE(db->execute_params(sql::kInsertAccount,
                                   {Value::Text("a"), Value::Text("i"), Value::Text("created"),
                                    Value::BigInt(1), Value::BigInt(1)})
                    .ok());
  }
  {
    auto e = open("right");
    EXPECT_FALSE(e->binds_records());
    auto row = engine_rows(*e, "SELECT format, salt FROM store_keys");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(*row[0][0].integer_value(), 1);
    EXPECT_TRUE(row[0][1].as_blob().empty());
    ASSERT_TRUE(e->put_signal_session("a", "p", B("rec")).ok());
    ASSERT_EQ(val(e->flush_all()), 1u);
    auto sealed = engine_rows(*e, "SELECT encrypted_session FROM signal_sessions")[0][0].as_blob();
    const auto key = account_key(earlier_master_key("right"), "a", kPurposeSignal);
    EXPECT_TRUE(vevod_engine::crypto::aes_gcm_decrypt(
                    key, vevod_engine::crypto::Nonce12View(sealed.data(), 12),
                    base::ByteView(sealed).subspan(12), {})
                    .ok());
  }
  auto wrong = try_open("wrong");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), SessionError::Kind::WrongPassphrase);
  EXPECT_EQ(val(open("right")->get_signal_session("a", "p")), B("rec"));
}

// ---- rekey ----

TEST_F(StoreKeysTest, RekeyMovesTheEarlierFixtureToTheSaltedFormat) {
  place_fixture();
  auto report = val(SessionEngine::rekey(options(), kFixturePass, "new pass", std::nullopt));
  EXPECT_EQ(report.records, 8u);  // six signal records, two device keys
  EXPECT_EQ(report.from, KeyFormat::Earlier);
  EXPECT_EQ(report.kdf, KdfParameters{});
  auto old = try_open(kFixturePass);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().kind(), SessionError::Kind::WrongPassphrase);
  auto e = open("new pass");
  EXPECT_TRUE(e->binds_records());
  expect_fixture_records(*e);
  auto dev = engine_rows(*e, "SELECT encrypted_noise_key FROM device_state")[0][0].as_blob();
  EXPECT_EQ(val(e->open_sealed("alice", kPurposeDeviceNoise, "device-1", dev)).size(), 32u);
  EXPECT_FALSE(e->open_sealed("alice", kPurposeDeviceNoise, "device-2", dev).ok());
  e.reset();

  // A second rekey keeps the store's parameters unless others are given.
  const KdfParameters strong{uint64_t(80) << 20, 3};
  report = val(SessionEngine::rekey(options(), "new pass", "third", strong));
  EXPECT_EQ(report.from, KeyFormat::Salted);
  report = val(SessionEngine::rekey(options(), "third", "fourth", std::nullopt));
  EXPECT_EQ(report.kdf, strong);
  expect_fixture_records(*open("fourth"));
}

TEST_F(StoreKeysTest, RekeyRefusesAWrongPassphraseAStoreInUseAndADamagedRecord) {
  place_fixture();
  const auto before = files();
  auto wrong = SessionEngine::rekey(options(), "wrong", "new", std::nullopt);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), SessionError::Kind::WrongPassphrase);
  EXPECT_EQ(files(), before);

  {
    auto in_use = open(kFixturePass);
    auto r = SessionEngine::rekey(options(), kFixturePass, "new", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("Store in use"), std::string::npos)
        << r.error().to_string();
    in_use->close().value();
  }

  // A record that does not open under the current key stops the rekey
  // before anything is committed.
  auto row = db_rows("SELECT encrypted_session FROM signal_sessions WHERE peer_id = 'q2'");
  base::Bytes bad = row[0][0].as_blob();
  bad.back() ^= 1;
  db_exec("UPDATE signal_sessions SET encrypted_session = $1 WHERE peer_id = 'q2'",
          {Value::Blob(bad)});
  auto damaged = SessionEngine::rekey(options(), kFixturePass, "new", std::nullopt);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().to_string(),
            "Access denied / cross-account isolation violation: a record of account bob in "
            "signal_sessions does not open under the current passphrase (damaged?)");
  auto e = open(kFixturePass);
  EXPECT_EQ(val(e->get_signal_session("alice", "p1")), fixture_record("alice", "p1", 1));
  EXPECT_FALSE(try_open("new").ok());
}

TEST_F(StoreKeysTest, RekeyOfAMissingStoreIsRefused) {
  auto r = SessionEngine::rekey(options(), "a", "b", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Database error: Not found: No session store at " + path_);
}

// A crash at any write or sync of a rekey, losing what was not synced or
// tearing the last write, leaves a store that opens with exactly one of the
// two passphrases and holds every record.
TEST_F(StoreKeysTest, CrashAtAnyPointOfARekeyLeavesOnePassphraseAndEveryRecord) {
  auto count = std::make_shared<FaultFileEnv>();
  env_ = count;
  path_ = "/s/store.db";
  place_fixture();
  const uint64_t start = count->mutations();
  val(SessionEngine::rekey(options(), kFixturePass, "new", std::nullopt));
  const uint64_t steps = count->mutations() - start;
  ASSERT_GT(steps, 4u);
  size_t old_opens = 0, new_opens = 0;
  for (uint64_t n = 0; n <= steps; ++n) {
    for (auto mode : {FaultFileEnv::Unsynced::Drop, FaultFileEnv::Unsynced::TearLast}) {
      SCOPED_TRACE("crash after " + std::to_string(n) + " steps, " +
                   (mode == FaultFileEnv::Unsynced::Drop ? "unsynced dropped" : "last write torn"));
      auto fenv = std::make_shared<FaultFileEnv>();
      env_ = fenv;
      place_fixture();
      fenv->crash_after(n);
      (void)SessionEngine::rekey(options(), kFixturePass, "new", std::nullopt);
      fenv->crash(mode, 7);
      // Each open is let go before the next (it holds the store's lock).
      bool opens[2];
      int i = 0;
      for (std::string_view pass : {kFixturePass, std::string_view("new")}) {
        auto e = try_open(pass);
        opens[i++] = e.ok();
        if (!e.ok()) {
          EXPECT_EQ(e.error().kind(), SessionError::Kind::WrongPassphrase) << e.error().to_string();
          continue;
        }
        expect_fixture_records(**e);
        EXPECT_EQ((*e)->binds_records(), pass == "new");
      }
      ASSERT_NE(opens[0], opens[1]);
      (opens[0] ? old_opens : new_opens)++;
    }
  }
  // The sweep saw both sides of the commit.
  EXPECT_GT(old_opens, 0u);
  EXPECT_GT(new_opens, 0u);
}

}  // namespace
}  // namespace session_engine
