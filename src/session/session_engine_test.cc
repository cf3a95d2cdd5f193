/*
 * Runs a SessionEngine through its public calls and checks the outcome from three sides: results
 * and metrics, the state of cache entries, and SQL run directly on file_db(). A signal record is
 * put into the cache as Dirty, is taken into a batch as Flushing, reaches the table sealed, and
 * turns Clean if nobody put it again meanwhile; a get asks the cache first and the table second.
 * Tests of crashes, syncs and failing writes swap the real directory for FaultFileEnv. An account
 * has to exist before its records are used, and an engine has to be gone before its path is opened
 * again.
 */
#include "session/session_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/pwhash.h"
#include "crypto/sha.h"
#include "db/storage/fault_file_env.h"
#include "db/storage/wal.h"
#include "db/storage/wal_record.h"
#include "session/session_sql.h"
#include "session/store_dir_testing.h"

namespace session_engine {
namespace {

using namespace std::chrono_literals;
using db_engine::FaultFileEnv;
using db_engine::Value;

base::Bytes B(std::string_view s) {
  return base::to_bytes(s);
}

// Binary mode hands the bytes over unchanged, so two reads of a file can be compared for exact
// equality. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of a result; a failed result fails the test with its rendering.
template <typename T>
T val(SessionResult<T>&& r) {
  // An ASSERT macro returns from the function without a value, so it cannot stand in a function
  // that returns T. gtest catches the exception and reports it as a failure of the running test.
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// Fixture for stores placed by path_ and env_, which come from StoreDirTest. A test that needs a
// second store or the fault-injecting file system assigns these first and calls open() afterwards,
// because the options are asked for at each open.
class EngineTest : public StoreDirTest {
 protected:
  EngineTest() : StoreDirTest("session_engine_test") {}

  // The engine's clock is a lambda that reads now_, so a test ages cache entries by adding to now_
  // instead of sleeping. The lambda holds `this`, so the engine must not be used after the fixture
  // is gone. A refused open throws out of val(); tests that expect a refusal call
  // SessionEngine::open themselves.
  std::unique_ptr<SessionEngine> open(std::string_view passphrase = "pass",
                                      SessionStoreConfig config = {}) {
    auto r = SessionEngine::open(options(), passphrase, config, [this] { return now_; });
    return val(std::move(r));
  }

  // The rows of a SELECT run directly on the engine's database.
  static std::vector<db_engine::Row> rows(SessionEngine& e, std::string_view q,
                                          std::vector<Value> params = {}) {
    // This goes past the session cache: it shows what the tables hold even while a newer value is
    // still dirty in memory. A failed query is recorded as a test failure and then gives no rows,
    // so a check for emptiness cannot hide it.
    auto r = e.file_db()->execute_params(q, params);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? r->rows : std::vector<db_engine::Row>{};
  }
  // Counts table rows, so a record that was put but not yet flushed does not count.
  static size_t signal_rows(SessionEngine& e, const std::string& account) {
    return rows(e, "SELECT peer_id FROM signal_sessions WHERE account_id = $1",
                {Value::Text(account)})
        .size();
  }

  // Stands still unless a test moves it, so entries do not expire because a run is slow.
  base::MonoInstant now_{};
};

// ---- open, schema and limits ----

TEST_F(EngineTest, NewStoreHasSchemaNoAccountsAndFreshCounters) {
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->list_accounts()->empty());
  SessionMetrics expected;
  // The one read belongs to open(), and list_accounts() above adds none.
  // FlushedRecordSurvivesReopenWithOneRead confirms it: there a reopened store that lists nothing
  // counts 2 after a single get from the table, 1 for the open and 1 for the get.
  expected.db_reads = 1;
  EXPECT_EQ(e->metrics(), expected);
  // Selecting from a table that does not exist fails, so an ok result proves the table is there
  // although the store has no rows yet.
  for (const char* t : {"accounts", "device_state", "signal_sessions", "identity_keys", "prekeys",
                        "sender_keys", "app_state", "app_state_versions", "retry_state"}) {
    auto r = e->file_db()->execute(std::string("SELECT * FROM ") + t);
    EXPECT_TRUE(r.ok()) << t << ": " << (r.ok() ? "" : r.error().to_string());
  }
}

TEST_F(EngineTest, ReopenKeepsAccountsAndRows) {
  {
    // The block ends this engine's life before the second open of the same path, since an engine
    // holds its store while it lives.
    auto e = open();
    ASSERT_TRUE(e->create_session("a", "ident-a").ok());
    ASSERT_TRUE(e->put_signal_session("a", "p", B("rec")).ok());
    ASSERT_EQ(val(e->flush_all()), 1u);
  }
  auto e = open();
  ASSERT_EQ(e->list_accounts()->size(), 1u);
  EXPECT_EQ((*e->list_accounts())[0].account_identifier, "ident-a");
  EXPECT_EQ(signal_rows(*e, "a"), 1u);
  EXPECT_EQ(val(e->get_signal_session("a", "p")).value(), B("rec"));
}

// Config fields are entries, budget in bytes and ttl in ms. Device records get a quarter of the
// budget and signal records half, each at least 16384; entries are at least 8 and the ttl at least
// 100 ms. For a budget of 49152 the quarter is 12288 and is raised to 16384, while the half,
// 24576, stands. For 4194304 both shares stand: 1048576 and 2097152.
TEST(CacheLimits, FloorsAndDivisions) {
  struct Case {
    SessionStoreConfig config;
    size_t entries, device, signal;
    std::chrono::milliseconds ttl;
  } cases[] = {
      {{3, 1000, 10}, 8, 16384, 16384, 100ms},
      {{500, 49152, 300000}, 500, 16384, 24576, 300000ms},
      {{500, 4194304, 300000}, 500, 1048576, 2097152, 300000ms},
      {{100000, 33554432, 100}, 100000, 8388608, 16777216, 100ms},
  };
  for (const auto& c : cases) {
    CacheLimits l = cache_limits(c.config);
    EXPECT_EQ(l.entries, c.entries);
    EXPECT_EQ(l.device_bytes, c.device);
    EXPECT_EQ(l.signal_bytes, c.signal);
    // Nothing fills these three: they get no share of the budget.
    EXPECT_EQ(l.identity_bytes, 0u);
    EXPECT_EQ(l.prekey_bytes, 0u);
    EXPECT_EQ(l.sender_key_bytes, 0u);
    EXPECT_EQ(l.ttl, c.ttl);
  }
}

// The signal floor stops applying at 32768, whose half is 16384, and the device floor at 65536,
// whose quarter is 16384. In between the sum mixes a floor with a share: 49151 gives 16384 + 24575
// = 40959, still within the budget. The largest budgets would expose arithmetic that wraps.
TEST(CacheLimits, TogetherNeverAboveTheBudget) {
  // Around each point where a floor starts or stops applying, and the ends.
  const uint64_t budgets[] = {
      0,         1,     1000,  16383, 16384, 16385,  32767,   32768,    32769,    49151,
      49152,     65535, 65536, 65537, 65539, 100001, 4194304, 33554431, 33554432, uint64_t(1) << 40,
      UINT64_MAX};
  for (uint64_t b : budgets) {
    CacheLimits l = cache_limits({500, b, 300000});
    // The first operand is widened before adding, so the whole sum is done in 64 bits even where
    // size_t is narrower.
    const uint64_t sum = uint64_t(l.device_bytes) + l.signal_bytes + l.identity_bytes +
                         l.prekey_bytes + l.sender_key_bytes;
    // The host's own limit, raised only when it leaves a filled cache
    // under its floor.
    const uint64_t limit = std::max<uint64_t>(b, 2 * 16384);
    // With a budget of 0 both filled caches sit on their floors and the sum is exactly 2 * 16384 =
    // 32768, the lowest limit that can hold.
    EXPECT_LE(sum, limit) << b;
    EXPECT_GE(l.device_bytes, 16384u) << b;
    EXPECT_GE(l.signal_bytes, 16384u) << b;
    // Signal records, the ones read back, keep the larger share.
    EXPECT_GE(l.signal_bytes, l.device_bytes) << b;
  }
}

// Uses the first row of CacheLimits.FloorsAndDivisions, where all three settings lie under their
// floors. The caches without a byte share still get the entry limit of 8.
TEST_F(EngineTest, EngineCachesUseTheLimits) {
  auto e = open("p", {3, 1000, 10});
  for (size_t m : {e->device_cache().max_entries(), e->signal_cache().max_entries(),
                   e->prekey_cache().max_entries(), e->identity_key_cache().max_entries(),
                   e->sender_key_cache().max_entries()})
    EXPECT_EQ(m, 8u);
  EXPECT_EQ(e->signal_cache().max_bytes(), 16384u);
  EXPECT_EQ(e->signal_cache().ttl(), 100ms);
}

// ---- keys and sealing ----

// A new store's master key is Argon2id over the salt its key row holds, with
// the row's parameters; the per-account keys below it are SHA-256 of the
// master key, the account id, ':' and the purpose.
TEST_F(EngineTest, AccountKeyIsDerivedFromTheSaltedMasterKeyAccountAndPurpose) {
  auto e = open("secret");
  // Memory is stored in bytes: 64 << 20 is 67108864. These checks pin the parameters given to a
  // new store; the salt is random, so it is read back from the row for the recomputation below.
  auto row = rows(*e, "SELECT format, salt, memory_bytes, passes FROM store_keys");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(*row[0][0].integer_value(), 2);
  ASSERT_EQ(row[0][1].as_blob().size(), 16u);
  EXPECT_EQ(*row[0][2].integer_value(), 64 << 20);
  EXPECT_EQ(*row[0][3].integer_value(), 2);
  // Recomputes the master key without the engine. The order of the arguments matters: passes come
  // before memory.
  auto master = vevod_engine::crypto::argon2id("secret", row[0][1].as_blob(), 2, 64 << 20);
  ASSERT_TRUE(master.ok());
  // The account key hashes the raw master key followed directly by the text "acct:signal_session".
  // A change to the order, the separator or a purpose string would give other keys, and records
  // sealed earlier would no longer open.
  base::Bytes material(master->begin(), master->end());
  base::append(material, base::as_bytes("acct:signal_session"));
  EXPECT_EQ(e->derive_account_key("acct", "signal_session"),
            vevod_engine::crypto::sha256_digest(material));
  // Two stores made with one passphrase get different salts, so different keys.
  path_ = dir_ + "/second.db";
  EXPECT_NE(open("secret")->derive_account_key("acct", "signal_session"),
            e->derive_account_key("acct", "signal_session"));
}

// Sealing adds 28 bytes whatever the length: the empty text becomes 28 bytes, "x" 29 and the
// 32-byte text 60. Sealing one text twice must give different bytes, otherwise equal records could
// be recognised by their sealed form. The empty text has to make the round trip too.
TEST_F(EngineTest, SealFormatAndFreshNonce) {
  auto e = open();
  for (std::string_view plain : {"", "x", "a longer plaintext of some bytes"}) {
    auto s1 = e->seal("a", kPurposeSignal, "p", base::as_bytes(plain));
    auto s2 = e->seal("a", kPurposeSignal, "p", base::as_bytes(plain));
    ASSERT_TRUE(s1.ok() && s2.ok());
    EXPECT_EQ(s1->size(), plain.size() + 28);
    EXPECT_NE(*s1, *s2);
    auto o = e->open_sealed("a", kPurposeSignal, "p", *s1);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(*o, B(plain));
  }
}

TEST_F(EngineTest, OpenSealedRefusals) {
  auto e = open();
  auto sealed = val(e->seal("a", kPurposeSignal, "p", B("secret")));
  base::Bytes tampered = sealed;
  // Flips a single bit. The record keeps its length of 6 + 28 = 34 bytes, so the length check
  // passes and authentication has to refuse it.
  tampered[14] ^= 1;
  path_ = dir_ + "/other.db";  // a second store: the first is held by `e`
  auto other_pass = open("other");
  // Sealed for the same account, purpose and record id as `sealed`, so the engine's master key is
  // what differs, through both the passphrase and the store's own salt.
  auto foreign = val(other_pass->seal("a", kPurposeSignal, "p", B("secret")));
  // Two kinds of refusal are told apart. Eleven bytes are too short to be a sealed record and give
  // Serialization; twenty pass that length check but cannot be authenticated, so they give
  // AccessDenied like a wrong account, purpose or key.
  struct Case {
    const char* name;
    std::string account;
    std::string_view purpose;
    base::Bytes bytes;
    SessionError::Kind kind;
  } cases[] = {
      {"eleven bytes", "a", kPurposeSignal, base::Bytes(11), SessionError::Kind::Serialization},
      {"twenty bytes", "a", kPurposeSignal, base::Bytes(20), SessionError::Kind::AccessDenied},
      {"other account", "b", kPurposeSignal, sealed, SessionError::Kind::AccessDenied},
      {"other purpose", "a", kPurposePrekey, sealed, SessionError::Kind::AccessDenied},
      {"tampered", "a", kPurposeSignal, tampered, SessionError::Kind::AccessDenied},
      {"other passphrase", "a", kPurposeSignal, foreign, SessionError::Kind::AccessDenied},
  };
  for (const auto& c : cases) {
    auto r = e->open_sealed(c.account, c.purpose, "p", c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
  EXPECT_EQ(e->open_sealed("a", kPurposeSignal, "p", base::Bytes(11)).error().to_string(),
            "Serialization error: Sealed record too short");
  const std::string denied = e->open_sealed("b", kPurposeSignal, "p", sealed).error().to_string();
  // rfind with position 0 can match at the start of the string alone, which makes it a starts-with
  // test; the file uses this form for other error texts too. The size check then demands some
  // detail after the prefix.
  EXPECT_EQ(denied.rfind("Access denied / cross-account isolation violation: ", 0), 0u) << denied;
  EXPECT_GT(denied.size(),
            std::string("Access denied / cross-account isolation violation: ").size());
}

// ---- accounts and devices ----

TEST_F(EngineTest, CreateSessionAndDuplicateId) {
  auto e = open();
  auto a = e->create_session("a", "ident");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->status, "created");
  EXPECT_EQ(a->created_at, a->updated_at);
  EXPECT_GT(a->created_at, 0);
  // A taken id comes back as a plain Database error, without a kind of its own. The checks that
  // follow show that the first account's row is intact, equal in all compared fields to what
  // create_session returned, and that the refused insert was not counted in db_writes.
  auto dup = e->create_session("a", "other");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), SessionError::Kind::Database);
  EXPECT_EQ(dup.error().to_string().rfind("Database error: ", 0), 0u);
  ASSERT_EQ(e->list_accounts()->size(), 1u);
  EXPECT_EQ((*e->list_accounts())[0], *a);
  EXPECT_EQ(e->metrics().db_writes, 1u);
  EXPECT_TRUE(e->create_session("", "").ok());  // empty texts are accepted
}

TEST_F(EngineTest, ProvisioningStoresSealedKeysOnceAndReplaces) {
  auto e = open();
  const base::Bytes noise1(32, 0x11), ident1(32, 0x22), noise2(32, 0x33), ident2(32, 0x44);
  // The unknown account is refused by name and leaves no device row behind. It does not count as a
  // write either, as the total at the end shows.
  auto missing = e->save_device_state("nobody", "d", 1, noise1, ident1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Account not found: nobody");
  EXPECT_TRUE(rows(*e, "SELECT account_id FROM device_state").empty());

  ASSERT_TRUE(e->create_session("a", "i").ok());
  // The registration id is signed and a negative one is accepted. The save after this one names
  // another device, yet replaces this row: the table keeps one device per account, not one per
  // device id.
  ASSERT_TRUE(e->save_device_state("a", "dev1", -7, noise1, ident1).ok());
  ASSERT_TRUE(e->save_device_state("a", "dev2", 42, noise2, ident2).ok());
  auto r = rows(*e,
                "SELECT device_id, registration_id, encrypted_noise_key, encrypted_identity_key, "
                "version FROM device_state WHERE account_id = $1",
                {Value::Text("a")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0].as_text(), "dev2");
  EXPECT_EQ(*r[0][1].integer_value(), 42);
  // Replacing a device does not count the version up: it is 1 after the second save as well.
  EXPECT_EQ(*r[0][4].integer_value(), 1);
  // The device id is passed as the record id and has to match the one used for sealing. The two
  // keys of a device have separate purposes, so a noise key put in the identity column fails to
  // open, as the last of these checks shows.
  EXPECT_EQ(val(e->open_sealed("a", kPurposeDeviceNoise, "dev2", r[0][2].as_blob())), noise2);
  EXPECT_EQ(val(e->open_sealed("a", kPurposeDeviceIdentity, "dev2", r[0][3].as_blob())), ident2);
  EXPECT_FALSE(e->open_sealed("a", kPurposeDeviceIdentity, "dev2", r[0][2].as_blob()).ok());

  // Two saves leave one cache entry, keyed by the account id. With no signal record cached, the
  // device cache's bytes are also the whole of cache_memory_bytes below.
  EXPECT_EQ(e->device_cache().length(), 1u);
  EXPECT_EQ(e->device_cache().current_bytes(), 256u);
  const auto* rec = e->device_cache().entry("a");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->value.encrypted_noise_key, r[0][2].as_blob());  // sealed, as stored
  EXPECT_EQ(rec->state, EntryState::Clean);
  auto m = e->metrics();
  // One write for the account and one for each of the two saves that succeeded.
  EXPECT_EQ(m.db_writes, 3u);
  EXPECT_EQ(m.loaded_sessions, 1u);
  EXPECT_EQ(m.cache_memory_bytes, 256u);
}

// ---- signal records ----

TEST_F(EngineTest, PutGetAndFlushCounters) {
  auto e = open();
  ASSERT_TRUE(e->create_session("a", "i").ok());
  // A record that does not exist is a success holding no value, not an error. It costs a cache
  // miss and one database read, which with the read of open() makes 2.
  auto missing = e->get_signal_session("a", "never");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(e->metrics().db_reads, 2u);
  EXPECT_EQ(e->metrics().cache_misses, 1u);

  ASSERT_TRUE(e->put_signal_session("a", "p1", B("one")).ok());
  ASSERT_TRUE(e->put_signal_session("a", "p2", B("two")).ok());
  auto got = e->get_signal_session("a", "p1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, B("one"));
  auto m = e->metrics();
  EXPECT_EQ(m.db_reads, 2u);
  EXPECT_EQ(m.cache_hits, 1u);
  EXPECT_EQ(m.dirty_records, 2u);
  EXPECT_EQ(m.cached_signal_records, 2u);
  // Cached signal values are charged by their plain bytes: "one" and "two" make 3 + 3 = 6. Neither
  // the 28 bytes that sealing adds nor the peer ids are included.
  EXPECT_EQ(m.cache_memory_bytes, 6u);
  EXPECT_EQ(signal_rows(*e, "a"), 0u);  // puts never touch the database

  EXPECT_EQ(val(e->flush_account("a")), 2u);
  m = e->metrics();
  EXPECT_EQ(m.dirty_records, 0u);
  // One write for the account plus one for each flushed record. A second flush finds nothing
  // dirty, so it returns 0 and the counter stays at 3.
  EXPECT_EQ(m.db_writes, 3u);
  EXPECT_EQ(signal_rows(*e, "a"), 2u);
  EXPECT_EQ(val(e->flush_account("a")), 0u);
  EXPECT_EQ(e->metrics().db_writes, 3u);

  // Put, get and flush all refuse an unknown account. A get therefore distinguishes a missing
  // account, which is an error, from a missing record, which is an empty value.
  EXPECT_EQ(e->put_signal_session("x", "p", B("r")).error().to_string(), "Account not found: x");
  EXPECT_EQ(e->get_signal_session("x", "p").error().to_string(), "Account not found: x");
  EXPECT_EQ(e->flush_account("x").error().to_string(), "Account not found: x");
}

TEST_F(EngineTest, FlushedRecordSurvivesReopenWithOneRead) {
  {
    auto e = open();
    ASSERT_TRUE(e->create_session("a", "i").ok());
    ASSERT_TRUE(e->put_signal_session("a", "p", B("bytes")).ok());
    EXPECT_EQ(val(e->flush_account("a")), 1u);
    // No flush_all: the committed transaction must survive through the log.
  }
  auto e = open();
  auto got = e->get_signal_session("a", "p");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, B("bytes"));
  // One read for open() and one for the get that missed the empty cache.
  EXPECT_EQ(e->metrics().db_reads, 2u);
  ASSERT_TRUE(e->get_signal_session("a", "p").ok());
  EXPECT_EQ(e->metrics().db_reads, 2u);  // now served by the cache
}

TEST_F(EngineTest, VersionsFollowTheCache) {
  auto stored_version = [&](SessionEngine& e, const char* peer) {
    // A missing row gives -1, which no put produces, because versions start at 1.
    auto r = rows(e, "SELECT version FROM signal_sessions WHERE account_id = $1 AND peer_id = $2",
                  {Value::Text("a"), Value::Text(peer)});
    return r.empty() ? int64_t(-1) : *r[0][0].integer_value();
  };
  auto e = open("p", {8, 1000, 100});
  ASSERT_TRUE(e->create_session("a", "i").ok());
  // Three puts of one key are collapsed into a single row by the flush. The flush therefore counts
  // 1 record, while the version it writes is 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(e->put_signal_session("a", "p", B("v")).ok());
  ASSERT_EQ(val(e->flush_account("a")), 1u);
  EXPECT_EQ(stored_version(*e, "p"), 3);

  // Evicted clean entry: the next put starts again at 1.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(e->put_signal_session("a", "q" + std::to_string(i), B("x")).ok());
  }
  ASSERT_EQ(val(e->flush_account("a")), 8u);
  // The cache holds 8 entries, and "p" with the eight "q" keys would make 9. While the keys were
  // put they were dirty and could not be dropped, so the clean "p" was the one to go.
  EXPECT_EQ(e->signal_cache().entry({"a", "p"}), nullptr);
  EXPECT_EQ(e->metrics().cache_evictions, 1u);
  ASSERT_TRUE(e->put_signal_session("a", "p", B("w")).ok());
  ASSERT_EQ(val(e->flush_account("a")), 1u);
  // The stored version went from 3 back to 1, because a put does not read the row first. A version
  // is therefore no lasting order of writes; it counts on from whatever entry is in the cache.
  EXPECT_EQ(stored_version(*e, "p"), 1);

  // A read from the database caches the stored version; puts continue from it.
  ASSERT_TRUE(e->put_signal_session("a", "r", B("x")).ok());
  ASSERT_TRUE(e->put_signal_session("a", "r", B("x")).ok());
  ASSERT_EQ(val(e->flush_account("a")), 1u);
  // The entry is exactly as old as the 100 ms ttl at this point, so an age equal to the ttl
  // already counts as expired.
  now_ += 100ms;  // every clean entry expires; the get re-reads the row
  const uint64_t reads = e->metrics().db_reads;
  auto got = e->get_signal_session("a", "r");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(e->metrics().db_reads, reads + 1);
  EXPECT_EQ(e->signal_cache().entry({"a", "r"})->version, 2u);
  ASSERT_TRUE(e->put_signal_session("a", "r", B("y")).ok());
  ASSERT_EQ(val(e->flush_account("a")), 1u);
  EXPECT_EQ(stored_version(*e, "r"), 3);
}

TEST_F(EngineTest, EmptyRecordDeletesTheRowAndLeavesTheCache) {
  auto e = open();
  ASSERT_TRUE(e->create_session("a", "i").ok());
  ASSERT_TRUE(e->put_signal_session("a", "p", B("data")).ok());
  ASSERT_EQ(val(e->flush_account("a")), 1u);
  ASSERT_EQ(signal_rows(*e, "a"), 1u);
  // An empty value is the request to delete. Until it is flushed it stays in the cache as an empty
  // record, so a get returns a value that is empty and the old row is not served. The flush counts
  // it as 1 record, removes the row and drops the entry, after which a get finds no value at all.
  ASSERT_TRUE(e->put_signal_session("a", "p", {}).ok());
  auto got = e->get_signal_session("a", "p");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE((*got)->empty());
  EXPECT_EQ(val(e->flush_account("a")), 1u);
  EXPECT_EQ(signal_rows(*e, "a"), 0u);
  EXPECT_EQ(e->signal_cache().entry({"a", "p"}), nullptr);
  auto after = e->get_signal_session("a", "p");
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

TEST_F(EngineTest, FlushWritesOnlyTheNamedAccount) {
  auto e = open();
  ASSERT_TRUE(e->create_session("a", "ia").ok());
  ASSERT_TRUE(e->create_session("b", "ib").ok());
  ASSERT_TRUE(e->put_signal_session("a", "p", B("A")).ok());
  ASSERT_TRUE(e->put_signal_session("b", "p", B("B")).ok());
  // Account "b" uses the same peer id, so a flush that chose entries by peer alone would write
  // both. Its record stays dirty, is still read from the cache, and is the 1 record left for
  // flush_all.
  EXPECT_EQ(val(e->flush_account("a")), 1u);
  EXPECT_EQ(signal_rows(*e, "a"), 1u);
  EXPECT_EQ(signal_rows(*e, "b"), 0u);
  EXPECT_EQ(e->metrics().dirty_records, 1u);
  EXPECT_EQ(val(e->get_signal_session("b", "p")).value(), B("B"));
  EXPECT_EQ(val(e->flush_all()), 1u);
}

TEST_F(EngineTest, CloseAndDestroyCheckpointFlushAllOnlyAtTheLogThreshold) {
  auto fenv = std::make_shared<FaultFileEnv>();
  env_ = fenv;
  path_ = "/store/db";
  // The fault-injecting file system starts without this directory, so it is made before a store is
  // opened in it.
  fenv->create_dirs("/store").value();
  // Bytes of the log's records (an automatic checkpoint rewrites the file in
  // place and leaves older bytes behind an end mark).
  auto log_size = [&] {
    return db_engine::scan_wal_bytes(*fenv->contents("/store/db.wal")).value().good_end;
  };
  auto e = open();
  // A checkpoint starts the log over: only its own small record remains.
  EXPECT_EQ(val(e->close()), 0u);
  const size_t empty_log = log_size();
  EXPECT_LT(empty_log, 128u);
  ASSERT_TRUE(e->create_session("a", "i").ok());
  ASSERT_GT(log_size(), empty_log + 100);
  EXPECT_EQ(val(e->close()), 0u);
  EXPECT_LE(log_size(), empty_log + 2);
  ASSERT_TRUE(e->put_signal_session("a", "p", B("r")).ok());
  ASSERT_EQ(val(e->flush_account("a")), 1u);  // a single account flush does not checkpoint
  const size_t one_flush = log_size();
  ASSERT_GT(one_flush, empty_log + 100);
  // Nor does a flush of everything while the log is below its threshold:
  // its records are durable in the log.
  ASSERT_TRUE(e->put_signal_session("a", "q", B("s")).ok());
  EXPECT_EQ(val(e->flush_all()), 1u);
  EXPECT_GT(log_size(), one_flush);
  EXPECT_LT(log_size(), e->file_db()->auto_checkpoint_log_bytes());
  // Once the log reaches it, the flush's commit checkpoints.
  const base::Bytes big(60000, 9);
  std::string peer = "big";
  // Grows the log one record at a time until less than 90000 bytes are left to the threshold. A
  // pass writes one 60000-byte record and has to stay under the threshold itself, which the last
  // check in the loop confirms, since a checkpoint would have shrunk the log.
  while (log_size() + 90000 < e->file_db()->auto_checkpoint_log_bytes()) {
    // A longer name is a new peer each time, so rows are added instead of one being rewritten.
    peer.push_back('x');
    ASSERT_TRUE(e->put_signal_session("a", peer, big).ok());
    ASSERT_EQ(val(e->flush_account("a")), 1u);
    ASSERT_GT(log_size(), empty_log + 100);
  }
  // Three records of 60000 bytes are 180000, more than the 90000 or less still missing, so the
  // commit of the next flush is sure to cross the threshold.
  for (const char* p : {"m1", "m2", "m3"}) ASSERT_TRUE(e->put_signal_session("a", p, big).ok());
  EXPECT_EQ(val(e->flush_all()), 3u);
  EXPECT_LE(log_size(), empty_log + 2);
  // Destroying an account checkpoints even though the log is almost empty here, far below the
  // threshold.
  ASSERT_TRUE(e->destroy_session("a").ok());
  EXPECT_LE(log_size(), empty_log + 2);
  // Nothing of the destroyed account stays in the log file, not even behind
  // its last record.
  EXPECT_EQ(fenv->contents("/store/db.wal")->size(), log_size());
}

TEST_F(EngineTest, FlushAllSyncsTheLogOnceForEveryAccount) {
  auto fenv = std::make_shared<FaultFileEnv>();
  env_ = fenv;
  path_ = "/store/db";
  fenv->create_dirs("/store").value();
  auto e = open();
  auto id_of = [](int a) { return std::string("acc").append(std::to_string(a)); };
  auto record_of = [](int a) { return B(std::string("r").append(std::to_string(a))); };
  for (int a = 0; a < 20; ++a) {
    ASSERT_TRUE(e->create_session(id_of(a), std::string("ident").append(std::to_string(a))).ok());
    ASSERT_TRUE(e->put_signal_session(id_of(a), "p", record_of(a)).ok());
  }
  // Read after the loop, because creating the accounts has syncs of its own. The flush then
  // commits 20 accounts, and the counter may rise by one, not by 20.
  const uint64_t syncs = fenv->calls(FaultFileEnv::Op::SyncData);
  EXPECT_EQ(val(e->flush_all()), 20u);
  EXPECT_EQ(fenv->calls(FaultFileEnv::Op::SyncData), syncs + 1);
  EXPECT_EQ(e->metrics().dirty_records, 0u);
  // Every account's commit is durable after that one sync.
  e.reset();
  // Drops whatever was not synced, so the records found after reopening owe their survival to the
  // flush's sync and not to the file system's memory.
  fenv->crash(FaultFileEnv::Unsynced::Drop);
  e = open();
  for (int a = 0; a < 20; ++a)
    EXPECT_EQ(val(e->get_signal_session(id_of(a), "p")).value(), record_of(a));
}

// A wrong passphrase is refused at open, before anything is written, for
// each kind of sealed record a store may hold; the right one still opens.
TEST_F(EngineTest, WrongPassphraseIsRefusedAtOpenAndChangesNothing) {
  using Fill = std::function<void(SessionEngine&)>;
  // Each case leaves sealed records in a different table, so the refusal cannot depend on one
  // table being filled. An ASSERT inside a fill leaves just the lambda, not the test, but still
  // marks the test as failed.
  struct Case {
    const char* name;
    Fill fill;
  } cases[] = {
      {"device",
       [](SessionEngine& e) {
         ASSERT_TRUE(e.save_device_state("a", "dev", 7, B("noise-private-32-bytes-xxxxxxxxx"),
                                         B("identity-private-32-bytes-xxxxxx"))
                         .ok());
       }},
      {"signal records only",
       [](SessionEngine& e) {
         ASSERT_TRUE(e.put_signal_session("a", "p", B("secret")).ok());
         ASSERT_EQ(val(e.flush_all()), 1u);
       }},
      {"prekeys only",
       [](SessionEngine& e) {
         // The sealed bytes are inserted with plain SQL. The record id "7" used for sealing is the
         // text form of the key id 7 stored in the row.
         auto sealed = val(e.seal("a", kPurposePrekey, "7", B("prekey-private")));
         ASSERT_TRUE(e.file_db()
                         ->execute_params(sql::kInsertPrekey,
                                          {Value::Text("a"), Value::Integer(7), Value::Blob(sealed),
                                           Value::Boolean(false), Value::BigInt(0)})
                         .ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the case's index, so the cases use 0.db, 1.db and 2.db and do not
    // see each other's records.
    path_ = dir_ + "/" + std::to_string(&c - cases) + ".db";
    {
      auto e = open("right");
      ASSERT_TRUE(e->create_session("a", "i").ok());
      c.fill(*e);
    }  // closed without a checkpoint: the records are in the log
    const std::string log = db_engine::log_path_for(path_);
    // Both files are read while no engine is open, so nothing changes them but the refused
    // attempt. The log has to be compared too, because the records are still there and not in the
    // page file.
    const std::string page_file = read_file(path_), log_file = read_file(log);
    // Opened without the fixture's open(), which would throw on the error this test wants to
    // inspect.
    auto r = SessionEngine::open(options(), "wrong", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SessionError::Kind::WrongPassphrase);
    EXPECT_EQ(r.error().to_string(), "Wrong passphrase for this store");
    EXPECT_EQ(read_file(path_), page_file);
    EXPECT_EQ(read_file(log), log_file);
    // This also shows that the refused attempt let go of the store; if it still held it, this open
    // would fail.
    auto e = open("right");
    EXPECT_EQ(e->list_accounts()->size(), 1u);
  }
}

// A store with accounts but no sealed record yet refuses a wrong passphrase
// by its key check, before the wrong key can seal a record that the right
// passphrase could no longer open.
TEST_F(EngineTest, WrongPassphraseIsRefusedBeforeTheStoreHoldsAnySealedRecord) {
  {
    auto e = open("right");
    ASSERT_TRUE(e->create_session("a", "i").ok());
  }
  const std::string page_file = read_file(path_),
                    log_file = read_file(db_engine::log_path_for(path_));
  auto wrong = SessionEngine::open(options(), "wrong", {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), SessionError::Kind::WrongPassphrase);
  EXPECT_EQ(read_file(path_), page_file);
  EXPECT_EQ(read_file(db_engine::log_path_for(path_)), log_file);
  {
    auto e = open("right");
    // The right key seals its first record after the refusal, and the reopened store can read it:
    // the attempt left no trace of the wrong key.
    ASSERT_TRUE(e->put_signal_session("a", "p", B("rec")).ok());
    ASSERT_EQ(val(e->flush_all()), 1u);
  }
  EXPECT_EQ(val(open("right")->get_signal_session("a", "p")), B("rec"));
}

TEST_F(EngineTest, RecordCopiedToAnotherAccountDoesNotOpen) {
  auto e = open();
  ASSERT_TRUE(e->create_session("a", "ia").ok());
  ASSERT_TRUE(e->create_session("b", "ib").ok());
  ASSERT_TRUE(e->put_signal_session("a", "p", B("A's")).ok());
  ASSERT_EQ(val(e->flush_account("a")), 1u);
  auto sealed = rows(*e, "SELECT encrypted_session FROM signal_sessions WHERE account_id = $1",
                     {Value::Text("a")});
  ASSERT_EQ(sealed.size(), 1u);
  // The sealed bytes move from "a" to "b" under the same peer id, so the account is the sole
  // difference. Nothing is cached for "b", which forces the get below to read this row and open it
  // with the key of "b".
  ASSERT_TRUE(
      e->file_db()
          ->execute_params(sql::kInsertSignal, {Value::Text("b"), Value::Text("p"), sealed[0][0],
                                                Value::Integer(1), Value::BigInt(0)})
          .ok());
  auto got = e->get_signal_session("b", "p");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), SessionError::Kind::AccessDenied);
}

// ---- destroy ----

TEST_F(EngineTest, DestroyRemovesEverythingAndStaysDestroyed) {
  {
    auto e = open();
    ASSERT_TRUE(e->create_session("a", "ia").ok());
    ASSERT_TRUE(e->create_session("keep", "ik").ok());
    ASSERT_TRUE(e->save_device_state("a", "d", 1, base::Bytes(32, 1), base::Bytes(32, 2)).ok());
    ASSERT_TRUE(e->put_signal_session("a", "flushed", B("f")).ok());
    ASSERT_EQ(val(e->flush_account("a")), 1u);
    ASSERT_TRUE(e->put_signal_session("a", "dirty", B("d")).ok());
    ASSERT_TRUE(e->put_signal_session("keep", "p", B("k")).ok());
    // Each text carries a table, its columns and its values, so that one INSERT serves them all.
    // The blob is not a sealed record, which is enough here: these rows are deleted and not
    // opened.
    for (std::string_view t : {"identity_keys (account_id, identity_id, encrypted_key, updated_at) "
                               "VALUES ($1, 'x', $2, 0)",
                               "sender_keys (account_id, group_id, sender_id, encrypted_key, "
                               "updated_at) VALUES ($1, 'g', 's', $2, 0)",
                               "retry_state (account_id, retry_id, encrypted_payload, expires_at) "
                               "VALUES ($1, 'r', $2, 0)"}) {
      auto r = e->file_db()->execute_params("INSERT INTO " + std::string(t),
                                            {Value::Text("a"), Value::Blob(B("z"))});
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    // "dirty" of account "a" and "p" of "keep"; "flushed" has been written and is clean.
    EXPECT_EQ(e->metrics().dirty_records, 2u);
    const uint64_t writes = e->metrics().db_writes;

    auto missing = e->destroy_session("nobody");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "Account not found: nobody");

    ASSERT_TRUE(e->destroy_session("a").ok());
    // What remains is account "keep" with its one dirty record. The device entry and both signal
    // entries of "a" have left the caches, and the deletions are not counted in db_writes.
    auto m = e->metrics();
    EXPECT_EQ(m.active_sessions, 1u);
    EXPECT_EQ(m.dirty_records, 1u);
    EXPECT_EQ(m.loaded_sessions, 0u);
    EXPECT_EQ(m.cached_signal_records, 1u);  // the clean entry went too
    EXPECT_EQ(m.db_writes, writes);
    EXPECT_EQ(e->get_signal_session("a", "flushed").error().kind(),
              SessionError::Kind::AccountNotFound);
    for (const char* t : {"device_state", "signal_sessions", "identity_keys", "prekeys",
                          "sender_keys", "app_state", "app_state_versions", "retry_state"}) {
      EXPECT_TRUE(rows(*e, std::string("SELECT account_id FROM ") + t + " WHERE account_id = $1",
                       {Value::Text("a")})
                      .empty())
          << t;
    }
    EXPECT_TRUE(rows(*e, "SELECT id FROM accounts WHERE id = $1", {Value::Text("a")}).empty());

    // Re-created under the same id: nothing of the old account is served.
    ASSERT_TRUE(e->create_session("a", "ia2").ok());
    auto old = e->get_signal_session("a", "flushed");
    ASSERT_TRUE(old.ok());
    EXPECT_FALSE(old->has_value());
    auto unflushed = e->get_signal_session("a", "dirty");
    ASSERT_TRUE(unflushed.ok());
    EXPECT_FALSE(unflushed->has_value());
    ASSERT_TRUE(e->destroy_session("a").ok());
  }
  auto e = open();
  ASSERT_EQ(e->list_accounts()->size(), 1u);
  EXPECT_EQ((*e->list_accounts())[0].id, "keep");
  // Account "keep" survives but its record does not: it was put and not flushed, and destroying an
  // engine object does not flush. Callers who need their last puts have to call a flush or close()
  // first.
  EXPECT_TRUE(rows(*e, "SELECT peer_id FROM signal_sessions").empty());
}

// ---- failed flush ----

// The flush's log write fails, or the data sync after it.
class FailedFlush : public EngineTest, public ::testing::WithParamInterface<FaultFileEnv::Op> {
 protected:
  // A store on the fault-injecting file system, with account "a".
  std::unique_ptr<SessionEngine> open_faulty() {
    // env_ is what the store's options use, while fenv_ keeps the same object under its own type
    // so that the tests can inject failures and crashes.
    fenv_ = std::make_shared<FaultFileEnv>();
    env_ = fenv_;
    path_ = "/store/db";
    fenv_->create_dirs("/store").value();
    auto e = open();
    // An ASSERT cannot be used in a function that returns a value, so a failure here is recorded
    // and the test goes on.
    EXPECT_TRUE(e->create_session("a", "i").ok());
    return e;
  }
  std::shared_ptr<FaultFileEnv> fenv_;
};

TEST_P(FailedFlush, LeavesRecordsDirtyAndWritesNothing) {
  auto e = open_faulty();
  auto& fenv = fenv_;
  ASSERT_TRUE(e->create_session("b", "j").ok());
  ASSERT_TRUE(e->put_signal_session("a", "p1", B("one")).ok());
  ASSERT_TRUE(e->put_signal_session("a", "p2", B("two")).ok());
  ASSERT_TRUE(e->put_signal_session("b", "p", B("b")).ok());
  const SessionMetrics before = e->metrics();

  // Fails from the first matching call on and, being sticky, goes on failing until
  // clear_failures(). It therefore covers the flush_all further down as well as this flush.
  fenv->fail(GetParam(), 1, EIO, /*sticky=*/true);
  auto r = e->flush_account("a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SessionError::Kind::Database);
  EXPECT_EQ(r.error().to_string().rfind("Database error: I/O error: ", 0), 0u)
      << r.error().to_string();
  // All counters are as before the flush: nothing is counted as written, and the records taken for
  // it are dirty again. The rows are rolled back too, so a later flush starts from the same state
  // and can simply be repeated.
  EXPECT_EQ(e->metrics(), before);
  EXPECT_EQ(e->signal_cache().entry({"a", "p1"})->state, EntryState::Dirty);
  EXPECT_EQ(signal_rows(*e, "a"), 0u);

  // flush_all fails too, and leaves every record dirty: a failed write
  // stops it at the first account; a failed sync (its accounts share one)
  // leaves the commits unacknowledged, on disk or not.
  EXPECT_FALSE(e->flush_all().ok());
  EXPECT_EQ(e->signal_cache().entry({"a", "p1"})->state, EntryState::Dirty);
  EXPECT_EQ(e->signal_cache().entry({"b", "p"})->state, EntryState::Dirty);
  EXPECT_EQ(e->metrics().dirty_records, before.dirty_records);

  fenv->clear_failures();
  EXPECT_EQ(val(e->flush_account("a")), 2u);
  EXPECT_EQ(e->metrics().db_writes, before.db_writes + 2);
  EXPECT_EQ(signal_rows(*e, "a"), 2u);
  // The old engine has to be destroyed first: in `e = open()` alone the new one would be opened
  // while the old still holds the store. The crash then leaves just what was synced.
  e.reset();
  fenv->crash(FaultFileEnv::Unsynced::Drop);
  e = open();
  EXPECT_EQ(val(e->get_signal_session("a", "p2")).value(), B("two"));
  // When writes failed, the record of "b" cannot have reached the log. When the sync failed, its
  // commit may have been written and then made durable by the later flush of "a", so no count is
  // expected in that case.
  if (GetParam() == FaultFileEnv::Op::Write) {
    EXPECT_EQ(signal_rows(*e, "b"), 0u);
  }
}

TEST_P(FailedFlush, RecordPutWhileItsFlushFailsKeepsTheNewerValue) {
  auto e = open_faulty();
  auto& fenv = fenv_;
  ASSERT_TRUE(e->put_signal_session("a", "p1", B("one")).ok());
  ASSERT_TRUE(e->put_signal_session("a", "p2", B("two")).ok());
  // flush_account in two halves: taking the batch and writing it. Calling them apart lets a put
  // land in between, at a fixed point and without threads.
  FlushBatch b = val(e->take_account_flush("a"));
  ASSERT_TRUE(e->put_signal_session("a", "p1", B("one-again")).ok());

  fenv->fail(GetParam(), 1, EIO, /*sticky=*/true);
  ASSERT_FALSE(e->write_flush(std::move(b)).ok());
  fenv->clear_failures();
  // "p1" was put again after the take, so it is already Dirty at version 2, and the failed batch
  // must not bring back "one". "p2" was untouched and returns from Flushing to Dirty. That makes 2
  // dirty records; counting "p1" for both its put and the failure would give 3.
  const auto* p1 = e->signal_cache().entry({"a", "p1"});
  EXPECT_EQ(p1->state, EntryState::Dirty);
  EXPECT_EQ(p1->value, B("one-again"));
  EXPECT_EQ(p1->version, 2u);
  EXPECT_EQ(e->signal_cache().entry({"a", "p2"})->state, EntryState::Dirty);
  EXPECT_EQ(e->metrics().dirty_records, 2u);

  EXPECT_EQ(val(e->flush_account("a")), 2u);
  e.reset();
  e = open();
  EXPECT_EQ(val(e->get_signal_session("a", "p1")).value(), B("one-again"));
  EXPECT_EQ(val(e->get_signal_session("a", "p2")).value(), B("two"));
}

INSTANTIATE_TEST_SUITE_P(AtLogWrite, FailedFlush,
                         ::testing::Values(FaultFileEnv::Op::Write, FaultFileEnv::Op::SyncData),
                         [](const ::testing::TestParamInfo<FaultFileEnv::Op>& info) {
                           // gtest wants these names unique and made of plain letters and digits.
                           // Any operation other than Write is named "Sync", so a third one in the
                           // list needs a name of its own.
                           return std::string(info.param == FaultFileEnv::Op::Write ? "Write"
                                                                                    : "Sync");
                         });

// ---- flushes running beside puts and gets ----

TEST_F(EngineTest, RecordPutWhileItIsFlushedStaysDirtyWithTheNewerVersion) {
  auto e = open();
  ASSERT_TRUE(e->create_session("a", "i").ok());
  ASSERT_TRUE(e->put_signal_session("a", "kept", B("k1")).ok());
  ASSERT_TRUE(e->put_signal_session("a", "again", B("v1")).ok());
  ASSERT_TRUE(e->put_signal_session("a", "gone", B("g1")).ok());
  FlushBatch b = val(e->take_account_flush("a"));
  EXPECT_EQ(b.size(), 3u);
  // Taken entries no longer count as dirty, although none of them is in the table yet.
  EXPECT_EQ(e->metrics().dirty_records, 0u);
  // Taken entries are Flushing and still served from the cache.
  EXPECT_EQ(e->signal_cache().entry({"a", "again"})->state, EntryState::Flushing);
  EXPECT_EQ(val(e->get_signal_session("a", "again")).value(), B("v1"));
  // Between the take and the write: a newer version, a deletion, a new key.
  ASSERT_TRUE(e->put_signal_session("a", "again", B("v2")).ok());
  ASSERT_TRUE(e->put_signal_session("a", "gone", B("")).ok());
  ASSERT_TRUE(e->put_signal_session("a", "new", B("n1")).ok());
  // A second take (an asynchronous flush called meanwhile) gets only those.
  FlushBatch second = val(e->take_account_flush("a"));
  // "again" at version 2, the deletion of "gone", and "new". "kept" was not put again, so it stays
  // with the first batch.
  EXPECT_EQ(second.size(), 3u);
  // Now "again" is newer than both batches: the first took version 1, the second version 2, and
  // the cache holds version 3.
  ASSERT_TRUE(e->put_signal_session("a", "again", B("v3")).ok());

  EXPECT_EQ(val(e->write_flush(std::move(b))), 3u);
  // The first batch copies each value when it writes it: the newest
  // version of a record put again reaches the table ...
  auto row = rows(*e, "SELECT version FROM signal_sessions WHERE account_id = $1 AND peer_id = $2",
                  {Value::Text("a"), Value::Text("again")});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(*row[0][0].integer_value(), 3);
  // The two rows are "kept" and "again"; "new" belongs to the second batch, which is not written
  // yet.
  EXPECT_EQ(signal_rows(*e, "a"), 2u);  // "gone" deleted
  // ... but only the untouched entry became Clean; the others belong to
  // the later puts and the second batch.
  EXPECT_EQ(e->signal_cache().entry({"a", "kept"})->state, EntryState::Clean);
  EXPECT_EQ(e->signal_cache().entry({"a", "again"})->state, EntryState::Dirty);
  EXPECT_EQ(e->signal_cache().entry({"a", "again"})->version, 3u);
  // The row is already deleted, but the entry belongs to the second batch and has to wait for it.
  EXPECT_EQ(e->signal_cache().entry({"a", "gone"})->state, EntryState::Flushing);
  EXPECT_EQ(e->signal_cache().entry({"a", "new"})->state, EntryState::Flushing);

  // This batch deletes "gone" once more, although its row no longer exists; that must succeed and
  // count, and it is what finally drops the entry.
  EXPECT_EQ(val(e->write_flush(std::move(second))), 3u);
  EXPECT_EQ(e->signal_cache().entry({"a", "gone"}), nullptr);
  EXPECT_EQ(e->signal_cache().entry({"a", "new"})->state, EntryState::Clean);
  // The table already holds version 3, yet the entry stays Dirty, because this batch took version
  // 2 and an entry turns Clean only for the version that was taken. The cost is one repeated write
  // by the flush below; marking it Clean on a mismatch could lose a put.
  EXPECT_EQ(e->signal_cache().entry({"a", "again"})->state, EntryState::Dirty);
  EXPECT_EQ(val(e->flush_all()), 1u);
  e.reset();
  e = open();
  EXPECT_EQ(val(e->get_signal_session("a", "again")).value(), B("v3"));
  EXPECT_EQ(val(e->get_signal_session("a", "kept")).value(), B("k1"));
  EXPECT_EQ(val(e->get_signal_session("a", "new")).value(), B("n1"));
  EXPECT_FALSE(val(e->get_signal_session("a", "gone")).has_value());
}

TEST_F(EngineTest, RestoredBatchLeavesNewerPutsAlone) {
  auto e = open();
  ASSERT_TRUE(e->create_session("a", "i").ok());
  ASSERT_TRUE(e->put_signal_session("a", "p", B("1")).ok());
  ASSERT_TRUE(e->put_signal_session("a", "q", B("1")).ok());
  FlushBatch b = val(e->take_account_flush("a"));
  ASSERT_TRUE(e->put_signal_session("a", "q", B("2")).ok());
  // Gives a batch back without writing it. "p" becomes Dirty again, while "q" was made Dirty by
  // its newer put and keeps the value "2" instead of the "1" that was taken.
  e->restore_flush(std::move(b));
  EXPECT_EQ(e->metrics().dirty_records, 2u);
  EXPECT_EQ(e->signal_cache().entry({"a", "p"})->state, EntryState::Dirty);
  EXPECT_EQ(e->signal_cache().entry({"a", "q"})->value, B("2"));
  EXPECT_EQ(signal_rows(*e, "a"), 0u);
}

// Threads put and read their own keys while another flushes over and over.
// A small cache evicts written entries, so reads also go to the database
// while flushes write it. Every read returns the reader's latest put (an
// entry marked clean before its newest version was written, or a stale row
// cached by a cold read, would show an older one), and after a last flush
// the reopened store holds every key's last version.
TEST_F(EngineTest, ManyThreadsPutAndReadWhileFlushesRun) {
  // 8 threads with 40 keys each make 320 keys for a cache of 64 entries, so most of them cannot
  // stay cached. The 60 rounds add up to 19200 puts.
  constexpr int kThreads = 8, kKeys = 40, kRounds = 60;
  SessionStoreConfig config;
  config.max_cache_entries = 64;
  auto e = open("pass", config);
  // Texts made with snprintf (string concatenation here trips a false
  // -Wrestrict of g++ 12).
  auto text = [](const char* fmt, int a, int b, int c = 0) {
    // The longest value, such as "t7k39r59", is far shorter than the buffer. A format with two
    // fields ignores the third argument.
    char buf[48];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return std::string(buf);
  };
  auto value = [&](int t, int k, int r) { return B(text("t%dk%dr%d", t, k, r)); };
  auto peer_of = [&](int t, int k) { return text("t%d-%d", t, k); };
  const std::string accounts[2] = {"acc0", "acc1"};
  for (const auto& a : accounts) ASSERT_TRUE(e->create_session(a, "i").ok());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<uint64_t> flushed{0};
  std::thread flusher([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Mixes both kinds of flush: i = 0 and 3 flush everything, 1 and 5 the second account, 2 and
      // 4 the first.
      auto n = (i % 3 == 0) ? e->flush_all() : e->flush_account(accounts[i % 2]);
      if (!n.ok())
        ++failures;
      else
        flushed += *n;
    }
  });
  std::vector<std::thread> putters;
  for (int t = 0; t < kThreads; ++t)
    putters.emplace_back([&, t] {
      // Four threads share each account, but the peer names contain the thread number. Each key
      // thus has a single writer, which knows its latest value without any locking.
      const std::string& account = accounts[t % 2];
      for (int r = 0; r < kRounds; ++r)
        for (int k = 0; k < kKeys; ++k) {
          if (!e->put_signal_session(account, peer_of(t, k), value(t, k, r)).ok()) ++failures;
          // A key put a round ago, likely written and evicted by now.
          const int back = (k + kKeys - 1) % kKeys;
          // `back` is the key put just before this one. For k = 5 it is 4, put in this round; for
          // k = 0 it wraps to 39, last put in round r - 1. In round 0 that key has no value yet,
          // so the read is skipped.
          if (r == 0 && back >= k) continue;
          const int want_round = back < k ? r : r - 1;
          auto got = e->get_signal_session(account, peer_of(t, back));
          if (!got.ok() || !got->has_value() || **got != value(t, back, want_round)) ++failures;
        }
    });
  // The putters are joined before the flusher is told to stop, so flushes can run beside the puts
  // right up to the last one.
  for (auto& p : putters) p.join();
  stop = true;
  flusher.join();
  EXPECT_EQ(failures.load(), 0);
  // Guards against a run in which the flusher wrote nothing and the reads would have proved
  // little.
  EXPECT_GT(flushed.load(), 0u);
  (void)val(e->flush_all());
  EXPECT_EQ(e->metrics().dirty_records, 0u);
  e.reset();
  e = open("pass", config);
  // The reopened engine starts with an empty cache, so these reads come from the table. All 320
  // keys have to show round 59, the last one.
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKeys; ++k) {
      auto got = val(e->get_signal_session(accounts[t % 2], peer_of(t, k)));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, value(t, k, kRounds - 1));
    }
}

}  // namespace
}  // namespace session_engine
