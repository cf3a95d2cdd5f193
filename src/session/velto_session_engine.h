// VeltoSessionEngine: one open session store. It owns a VeltoDB database and
// five write-back caches, keeps every account in memory, and seals every
// secret with AES-256-GCM under a key derived from the store passphrase, the
// account id and a purpose label (sealed record: 12-byte nonce, ciphertext,
// 16-byte tag). Signal records are put into the cache dirty and written to
// the database, per account in one transaction, by a flush.
//
// Thread safety: every operation may be called from any thread. The
// accounts, the caches and their counters sit under one short lock (the
// cache lock); the database, the sealing nonces and the cold-read contexts
// under another (the database lock, taken before the cache lock when both
// are held). Puts, cache hits and the listing take only the cache lock, so
// they never wait for a flush's disk work. A cold read (a signal record not
// in the cache) takes the database lock: a flush lets it in between two
// spells of 128 records of its transaction, so it waits for one spell's
// writes, or for a whole checkpoint, a create, a provisioning or a destroy.
// It reads the latest record, since a record being flushed is still in the
// cache. The caller runs the database operations (create, save_device_state,
// destroy, the flushes' write steps) one at a time, in its own order (the
// addon's per-store queue); puts, gets, takes and metrics may run beside
// them from any thread.
//
// A flush is three steps: take (the account's dirty entries count as
// Flushing and a FlushBatch holds them, under the cache lock: the dirty
// index of each account changes hands, whatever its size, and the write
// step claims the entries a spell at a time before it writes), write (the batch's transaction under
// the database lock; the values are copied out in short spells of the cache
// lock and sealed and written without it), settle (under the cache lock:
// each entry still Flushing at the version written becomes Clean; an entry
// put again meanwhile stays Dirty with its newer version; on failure the
// entries go back to Dirty). A record put again between the take and the
// spell that copies it is written at its newer version and still stays
// Dirty (the next flush writes it again). A FlushBatch must be written (or dropped with
// restore_flush) before a destroy of its account.
//
// Destroying the engine closes the database without flushing (dirty
// records are lost) and wipes the master key.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "crypto/aes_gcm.h"
#include "crypto/random.h"
#include "db/engine/velto_db.h"
#include "session/bounded_session_cache.h"
#include "session/handoff_mutex.h"
#include "session/session_error.h"
#include "session/session_types.h"
#include "session/store_backend.h"

namespace session_engine {

using AccountKey = std::array<uint8_t, 32>;

// Purpose labels: each binds a sealed record to its column.
inline constexpr std::string_view kPurposeSignal = "signal_session";
inline constexpr std::string_view kPurposePrekey = "prekey";
inline constexpr std::string_view kPurposeDeviceNoise = "device_noise";
inline constexpr std::string_view kPurposeDeviceIdentity = "device_identity";

// Floors applied to the configuration, and to each cache's byte limit.
inline constexpr uint64_t kMinCacheEntries = 8;
inline constexpr uint64_t kMinCacheTtlMs = 100;
inline constexpr uint64_t kMinCacheBytes = 16384;
// Bytes charged to the device cache per device record.
inline constexpr size_t kDeviceRecordCharge = 256;

using SignalKey = std::tuple<std::string, std::string>;  // (account id, peer id)
using PrekeyKey = std::tuple<std::string, int32_t>;      // (account id, prekey id)
using TextPairKey = std::tuple<std::string, std::string>;
using TextTripleKey = std::tuple<std::string, std::string, std::string>;

using DeviceCache = BoundedSessionCache<std::string, DeviceRecord>;
using SignalCache = BoundedSessionCache<SignalKey, base::Bytes>;
using PrekeyCache = BoundedSessionCache<PrekeyKey, base::Bytes>;
using TextPairCache = BoundedSessionCache<TextPairKey, base::Bytes>;
using TextTripleCache = BoundedSessionCache<TextTripleKey, base::Bytes>;

// The limits each cache gets from a configuration (floors applied).
struct CacheLimits {
  size_t entries;
  size_t device_bytes, signal_bytes, identity_bytes, prekey_bytes, sender_key_bytes;
  std::chrono::milliseconds ttl;
};
CacheLimits cache_limits(const SessionStoreConfig& config);

// The records one flush writes, taken out of the caches: their entries are
// Flushing (never evicted, so the handles stay valid) and the batch holds a
// handle on each with the version it had at the take, once write_flush (or
// restore_flush) has claimed them; until then it holds each account's take.
class FlushBatch {
 public:
  FlushBatch() = default;
  FlushBatch(FlushBatch&&) = default;
  FlushBatch& operator=(FlushBatch&&) = default;
  // Records taken (signal and prekey, every account).
  uint64_t size() const;
  bool all_accounts() const { return all_; }

 private:
  friend class VeltoSessionEngine;
  template <typename Ref>
  struct Record {
    Ref ref;
    uint64_t version;  // at the take
  };
  struct Account {
    std::string id;
    std::vector<Record<SignalCache::Ref>> signals;
    std::vector<Record<PrekeyCache::Ref>> prekeys;
    // Entries taken but not claimed yet: the write claims them into the
    // vectors above, a spell at a time, before it starts.
    SignalCache::Take signal_take;
    PrekeyCache::Take prekey_take;
  };
  std::vector<Account> accounts_;
  bool all_ = false;  // flush of every account: one log sync for all of them
};

class VeltoSessionEngine {
 public:
  using CacheClock = std::function<base::MonoInstant()>;

  // Derives the master key, opens the database, runs the schema and loads
  // every account. `clock` drives cache expiry (tests pass a fake one).
  // When the store holds a sealed record (a device key, a signal record, a
  // prekey), open unseals one of each kind with the derived key before it
  // writes anything and fails with WrongPassphrase when none opens; a store
  // without one opens with any passphrase.
  static SessionResult<std::unique_ptr<VeltoSessionEngine>> open(
      db_engine::VeltoDBOptions options, std::string_view passphrase,
      const SessionStoreConfig& config, CacheClock clock = &base::mono_now);
  // The same over any backend (a server store): the schema runs first, then
  // the passphrase check, then the accounts load. On a shared backend an
  // account is written only after this handle claims it, and an account it
  // does not hold is read from the database, not the cache.
  static SessionResult<std::unique_ptr<VeltoSessionEngine>> open_on(
      std::unique_ptr<StoreBackend> backend, std::string_view passphrase,
      const SessionStoreConfig& config, CacheClock clock = &base::mono_now);

  ~VeltoSessionEngine();
  VeltoSessionEngine(const VeltoSessionEngine&) = delete;
  VeltoSessionEngine& operator=(const VeltoSessionEngine&) = delete;

  // SHA-256(master key || account id || ':' || purpose).
  AccountKey derive_account_key(std::string_view account_id, std::string_view purpose) const;
  // nonce(12) || AES-256-GCM ciphertext || tag(16), under the account key.
  SessionResult<base::Bytes> seal(std::string_view account_id, std::string_view purpose,
                                  base::ByteView plaintext) const;
  // Serialization "Sealed record too short" under 12 bytes; AccessDenied when
  // the record does not verify under this account's key for this purpose.
  SessionResult<base::Bytes> open_sealed(std::string_view account_id, std::string_view purpose,
                                         base::ByteView sealed) const;

  // Accounts and devices.
  SessionResult<AccountMetadata> create_session(const std::string& account_id,
                                                const std::string& account_identifier);
  // The accounts, in id order. On a store other handles share, read from the
  // database (accounts other handles created since the open included).
  SessionResult<std::vector<AccountMetadata>> list_accounts();
  // Stores the two private keys sealed; no plaintext copy is kept.
  SessionResult<void> save_device_state(const std::string& account_id, const std::string& device_id,
                                        int32_t registration_id, base::ByteView noise_private_key,
                                        base::ByteView identity_private_key);
  // Deletes the account's rows from every table in one transaction,
  // checkpoints, and drops its cached state (unflushed records are discarded).
  SessionResult<void> destroy_session(const std::string& account_id);

  // Signal records.
  SessionResult<void> put_signal_session(const std::string& account_id, const std::string& peer_id,
                                         base::ByteView record);
  SessionResult<std::optional<base::Bytes>> get_signal_session(const std::string& account_id,
                                                               const std::string& peer_id);
  // get_signal_session in two steps, for a caller that reads the database
  // later in an order of its own: lookup_signal_session answers from the
  // cache (cache lock only) or returns nullopt when the database must be
  // read, which read_signal_session then does (without looking at the cache
  // again: until the caller's next database operation the table holds what
  // it held at the lookup).
  std::optional<SessionResult<std::optional<base::Bytes>>> lookup_signal_session(
      const std::string& account_id, const std::string& peer_id);
  SessionResult<std::optional<base::Bytes>> read_signal_session(const std::string& account_id,
                                                                const std::string& peer_id);
  // Writes the account's dirty records in one transaction; the count written.
  // take_account_flush then write_flush.
  SessionResult<uint64_t> flush_account(const std::string& account_id);
  // Flushes every account, each in its own transaction, with one sync of the
  // log for all of them; the database checkpoints when its log has reached
  // the automatic checkpoint's threshold, as after any commit.
  // take_all_flush then write_flush.
  SessionResult<uint64_t> flush_all();
  // flush_all(), then a checkpoint (so that the store reopens without a
  // replay); the engine stays usable.
  SessionResult<uint64_t> close();
  // The take step of flush_account (AccountNotFound when the account is
  // absent) and of flush_all: cache lock only, cost of what is taken.
  SessionResult<FlushBatch> take_account_flush(const std::string& account_id);
  FlushBatch take_all_flush();
  // The write and settle steps: each account's records in one transaction
  // (a batch of every account: one log sync for all). On a failure the
  // failing account's records and those of every later account go back to
  // Dirty; the earlier ones become Clean once their shared sync succeeded.
  SessionResult<uint64_t> write_flush(FlushBatch batch);
  // Puts a batch's entries back to Dirty without writing them.
  void restore_flush(FlushBatch batch);
  SessionMetrics metrics() const;

  // Read access for tests and diagnostics (no lock: only while no other
  // thread uses the engine). db() is the embedded database of a file store.
  db_engine::VeltoDB& db() { return *velto_; }
  const DeviceCache& device_cache() const { return device_cache_; }
  const SignalCache& signal_cache() const { return signal_cache_; }
  const PrekeyCache& prekey_cache() const { return prekey_cache_; }
  const TextPairCache& identity_key_cache() const { return identity_key_cache_; }
  const TextTripleCache& sender_key_cache() const { return sender_key_cache_; }

 private:
  VeltoSessionEngine(const CacheLimits& limits, const CacheClock& clock);
  // The master key from the passphrase.
  void set_master_key(std::string_view passphrase);
  // Loads every account row (the backend in place, its schema run).
  SessionResult<void> load_accounts();
  // Adds an account row from the database to `accounts_` (a shared store:
  // created by another handle); false when the database has none.
  SessionResult<bool> load_account(const std::string& account_id);
  // Takes the account for this handle before it is written (a shared store
  // only; the database lock must be held). When the claim is new, what the
  // cache holds clean of the account may be stale and is dropped.
  SessionResult<void> claim(const std::string& account_id);
  // Whether a cached entry of the account may be served and kept.
  bool caches(const std::string& account_id) const {
    return !store_->shared() || store_->owns(account_id);
  }

  // Whether the sealed records that `read` returns refuse this engine's
  // master key: true when there is at least one probe record and none
  // opens. `read` runs a probe statement; NotFound means no such table yet.
  template <typename Read>
  db_engine::DbResult<bool> refuses_passphrase(Read&& read) const;
  // seal() under an already derived key.
  SessionResult<base::Bytes> seal_with(const AccountKey& key, base::ByteView plaintext) const;
  // A sealed record (nonce, ciphertext, tag) of `plaintext` written over
  // `out`, whose buffer is reused.
  SessionResult<void> seal_into(vevod_engine::crypto::AesGcmKeyed& sealer, base::ByteView plaintext,
                                base::Bytes& out);
  // A context holding the account's key for `purpose`.
  SessionResult<std::unique_ptr<vevod_engine::crypto::AesGcmKeyed>> keyed_for(
      std::string_view account_id, std::string_view purpose) const;
  // open_sealed(account_id, kPurposeSignal, sealed) through the account's
  // cached context (created on its first use).
  SessionResult<base::Bytes> open_signal(const std::string& account_id, base::ByteView sealed);
  // A cold read's database step (under the database lock): the account's
  // record for the peer, unsealed, with its version; nullopt when there is
  // none. By key where the store reads by key, else by its SELECT.
  SessionResult<std::optional<std::pair<base::Bytes, uint64_t>>> read_signal(
      const std::string& account_id, const std::string& peer_id);

  // Runs `body` between BEGIN and COMMIT; on a failure after BEGIN, rolls
  // back (ignoring the rollback's own result) and returns the failure.
  template <typename Body>
  SessionResult<void> in_transaction(Body&& body);
  // Whether the account exists (takes the cache lock).
  bool has_account(const std::string& account_id) const;
  // One account of a batch: its transaction (`db_lock` holds the database
  // lock, let go between spells for waiting cold reads).
  SessionResult<uint64_t> write_account(const FlushBatch::Account& a,
                                        std::unique_lock<std::mutex>& db_lock);
  // What the steps of write_account share: the account, the time its rows
  // carry, the database lock (handed to waiting cold reads between spells)
  // and the buffers a spell's values are copied into.
  struct FlushWrite {
    const FlushBatch::Account& account;
    int64_t now;
    std::unique_lock<std::mutex>& db_lock;
    std::vector<base::Bytes> values;
    std::vector<uint64_t> versions;
  };
  // The account's signal records, then its prekeys, inside write_account's
  // transaction; each returns how many records it wrote.
  SessionResult<uint64_t> write_signals(FlushWrite& w, vevod_engine::crypto::AesGcmKeyed& sealer);
  SessionResult<uint64_t> write_prekeys(FlushWrite& w, vevod_engine::crypto::AesGcmKeyed& sealer);
  // Settles one account of a batch (takes the cache lock in short spells).
  void settle_account(const FlushBatch::Account& a, bool written);
  // Claims every entry the batch took (the cache lock in short spells).
  void claim_batch(FlushBatch& batch);
  // write_flush once the batch is claimed; `grouped` is true while a
  // commit group it began is open.
  SessionResult<uint64_t> write_claimed(const FlushBatch& batch, bool& grouped);

  // Lock order: db_mu_ before cache_mu_. A flush takes both in spells and
  // hands them to waiting callers between spells.
  mutable HandoffMutex db_mu_;     // store_, nonces_, signal_openers_
  mutable HandoffMutex cache_mu_;  // accounts_ and the five caches

  std::unique_ptr<StoreBackend> store_;
  db_engine::VeltoDB* velto_ = nullptr;  // store_'s database for a file store
  std::map<std::string, AccountMetadata> accounts_;
  DeviceCache device_cache_;
  SignalCache signal_cache_;
  TextPairCache identity_key_cache_;
  PrekeyCache prekey_cache_;
  TextTripleCache sender_key_cache_;
  AccountKey master_key_{};
  // Nonces of every sealed record.
  mutable vevod_engine::crypto::RandomBuffer nonces_;
  // Account id -> context keyed for opening its signal records (cold reads);
  // dropped with the account, freed (and so wiped) with the engine.
  std::unordered_map<std::string, std::unique_ptr<vevod_engine::crypto::AesGcmKeyed>>
      signal_openers_;
  std::atomic<uint64_t> db_reads_{0};
  std::atomic<uint64_t> db_writes_{0};
};

}  // namespace session_engine
