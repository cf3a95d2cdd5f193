// SessionEngine: one open session store. It owns its database's backend
// (store_backend.h: the embedded database of a file store, or a server) and
// five write-back caches, keeps every account in memory, and seals every
// secret with AES-256-GCM under a key derived from the store's master key,
// the account id and a purpose label (sealed record: 12-byte nonce,
// ciphertext, 16-byte tag). How the master key comes from the passphrase,
// and the associated data that binds a record to its place in a store of
// the salted format, are in store_keys.h. Signal records are put into the cache dirty and written
// to the database, per account in one transaction, by a flush.
//
// Thread safety: every operation may be called from any thread. The
// accounts, the caches and their counters sit under one short lock (the
// cache lock); the database, the sealing nonces and the cold-read contexts
// under another (the database lock, taken before the cache lock when both
// are held). On a store of one handle (a file store), puts, cache hits and
// the listing take only the cache lock, so they never wait for a flush's
// disk work. On a store other handles share (a server) they may take the
// database lock and wait for a request to the server: the first put of an
// account this handle does not hold claims it, a get of an account it does
// not hold (or does not know) reads the server, and the listing is read from
// the server. A cold read (a signal record not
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
#include <condition_variable>
#include <cstdint>
#include <functional>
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
#include "db/engine/backup.h"
#include "db/engine/velto_db.h"
#include "session/bounded_session_cache.h"
#include "session/handoff_mutex.h"
#include "session/sealed_record_check.h"
#include "session/session_error.h"
#include "session/session_types.h"
#include "session/store_backend.h"
#include "session/store_keys.h"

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
// The smallest budget the caches share: one floor for each of the two that
// hold records (devices and signal records); a smaller max_cache_bytes is
// raised to it.
inline constexpr uint64_t kMinCacheBudgetBytes = 2 * kMinCacheBytes;
// Bytes charged to the device cache per device record.
inline constexpr size_t kDeviceRecordCharge = 256;
// Sealed records an open without a key check tries per table before it
// refuses the passphrase.
inline constexpr size_t kProbeRecordsPerTable = 16;

// What a rekey did.
struct RekeyReport {
  uint64_t records = 0;  // sealed records resealed
  KeyFormat from = KeyFormat::Earlier;
  KdfParameters kdf;  // the store's parameters now
};

using SignalKey = std::tuple<std::string, std::string>;  // (account id, peer id)
using PrekeyKey = std::tuple<std::string, int32_t>;      // (account id, prekey id)
using TextPairKey = std::tuple<std::string, std::string>;
using TextTripleKey = std::tuple<std::string, std::string, std::string>;

using DeviceCache = BoundedSessionCache<std::string, DeviceRecord>;
using SignalCache = BoundedSessionCache<SignalKey, base::Bytes>;
using PrekeyCache = BoundedSessionCache<PrekeyKey, base::Bytes>;
using TextPairCache = BoundedSessionCache<TextPairKey, base::Bytes>;
using TextTripleCache = BoundedSessionCache<TextTripleKey, base::Bytes>;

// The limits each cache gets from a configuration (floors applied). The
// byte limits together never exceed max(max_cache_bytes,
// kMinCacheBudgetBytes); the identity key, prekey and sender key caches,
// which no operation fills, get a byte limit of 0.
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
  friend class SessionEngine;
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
  // An account the take did not know (a shared store): the write step looks
  // for it in the database, and fails with AccountNotFound when absent.
  std::string lookup_;
};

class SessionEngine {
 public:
  using CacheClock = std::function<base::MonoInstant()>;

  // Opens the database, derives the master key, runs the schema and loads
  // every account. `clock` drives cache expiry (tests pass a fake one).
  // The passphrase is checked before open writes anything: against the
  // store's key check when it has one (WrongPassphrase when it does not
  // open); in a store of the earlier format without one, against up to
  // kProbeRecordsPerTable sealed records of each kind, refused only when
  // some were tried and none opens (a record too short to be sealed is
  // damage and not tried). A new store is made in the salted format with
  // `new_store_kdf` (refused below the interactive level) and its key
  // check; a store of the earlier format that holds no sealed record gets a
  // key check of its own format on this open, which changes no record.
  static SessionResult<std::unique_ptr<SessionEngine>> open(
      db_engine::VeltoDBOptions options, std::string_view passphrase,
      const SessionStoreConfig& config, CacheClock clock = &base::mono_now,
      const KdfParameters& new_store_kdf = {});
  // The same over any backend (a server store): the schema runs first, then
  // the passphrase check, then the accounts load. On a shared backend an
  // account is written only after this handle claims it, and an account it
  // does not hold is read from the database, not the cache.
  static SessionResult<std::unique_ptr<SessionEngine>> open_on(
      std::unique_ptr<StoreBackend> backend, std::string_view passphrase,
      const SessionStoreConfig& config, CacheClock clock = &base::mono_now,
      const KdfParameters& new_store_kdf = {});

  ~SessionEngine();
  SessionEngine(const SessionEngine&) = delete;
  SessionEngine& operator=(const SessionEngine&) = delete;

  // Changes the passphrase of the store at options.path (a server store:
  // of `backend`) from `current` to `next` and brings it to the salted
  // format: a fresh salt, `kdf` (absent: the store's own parameters, or the
  // defaults for a store of the earlier format), a new key check, and every
  // sealed record resealed, bound to its place, all in one transaction, so
  // that the store opens afterwards with exactly one of the two
  // passphrases. Takes the store's lock (a store in use is refused);
  // WrongPassphrase when `current` does not open the store, and a record
  // that does not open under `current` fails the rekey; either way nothing
  // is changed. On a server every account is claimed first: an account
  // another handle holds refuses the rekey.
  static SessionResult<RekeyReport> rekey(db_engine::VeltoDBOptions options,
                                          std::string_view current, std::string_view next,
                                          std::optional<KdfParameters> kdf);
  static SessionResult<RekeyReport> rekey_on(std::unique_ptr<StoreBackend> backend,
                                             std::string_view current, std::string_view next,
                                             std::optional<KdfParameters> kdf);

  // SHA-256(master key || account id || ':' || purpose).
  AccountKey derive_account_key(std::string_view account_id, std::string_view purpose) const;
  // Whether records are bound to their place (a store of the salted format).
  bool binds_records() const { return bound_; }
  // nonce(12) || AES-256-GCM ciphertext || tag(16), under the account key;
  // in the salted format with the associated data of the purpose, account
  // and `place` (peer id, device id, prekey id).
  SessionResult<base::Bytes> seal(std::string_view account_id, std::string_view purpose,
                                  std::string_view place, base::ByteView plaintext) const;
  // Serialization "Sealed record too short" under 12 bytes; AccessDenied when
  // the record does not verify under this account's key for this purpose
  // (and, in the salted format, for this place).
  SessionResult<base::Bytes> open_sealed(std::string_view account_id, std::string_view purpose,
                                         std::string_view place, base::ByteView sealed) const;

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

  // A consistent copy of a file store at `destination` (db/engine/backup.h),
  // taken while every other operation goes on: it holds what the database
  // held when its snapshot was fixed (every flush finished before the call;
  // no record only put), and the database lock is held only for short
  // spells. `started` runs once the snapshot is fixed, before any row is
  // copied, on every path that gets that far. Refused on a server store and
  // once close() has begun; close() stops a running backup (which then
  // fails) and waits for it (session_backup.cc).
  SessionResult<db_engine::BackupStats> backup(const std::string& destination,
                                               const std::function<void()>& started = {});
  // Opens every sealed record of `store` (signal records, both device keys,
  // prekeys) with the key `passphrase` gives, reading only
  // (session_verify.cc). Fails only when a table cannot be read.
  static SessionResult<SealedRecordCheck> check_sealed_records(StoreBackend& store,
                                                               std::string_view passphrase);

  // Read access for tests and diagnostics (no lock: only while no other
  // thread uses the engine). file_db(): the embedded database of a file
  // store, null on a server store.
  db_engine::VeltoDB* file_db() { return velto_; }
  const DeviceCache& device_cache() const { return device_cache_; }
  const SignalCache& signal_cache() const { return signal_cache_; }
  const PrekeyCache& prekey_cache() const { return prekey_cache_; }
  const TextPairCache& identity_key_cache() const { return identity_key_cache_; }
  const TextTripleCache& sender_key_cache() const { return sender_key_cache_; }

 private:
  SessionEngine(const CacheLimits& limits, const CacheClock& clock);

  // How open found the store's keys.
  enum class KeyState {
    Checked,           // a key row whose check opened
    Probed,            // the earlier format, a sealed record opened
    NewStore,          // no tables yet: this open makes the store
    EarlierUnchecked,  // the earlier format, no key row, no sealed record
  };
  // Reads the key row (and, without one, probes the sealed records) through
  // `read`, which runs a SELECT and writes nothing; sets the master key and
  // the format. WrongPassphrase when the passphrase is refused.
  using Read = std::function<db_engine::DbResult<db_engine::QueryResult>(std::string_view)>;
  SessionResult<KeyState> resolve_keys(const Read& read, std::string_view passphrase);
  // After resolve_keys, on the open store: writes the key row of a new store
  // (salted, `kdf`) or the key check of an unchecked earlier one, in one
  // transaction; on a shared store that another handle made first, adopts
  // its row instead (checking the passphrase against it).
  SessionResult<void> settle_keys(KeyState state, std::string_view passphrase,
                                  const KdfParameters& kdf);
  // The rekey's work once the store is open and `current` checked: every
  // sealed record and the new key row in one transaction.
  SessionResult<RekeyReport> rewrite_keys(std::string_view next, std::optional<KdfParameters> kdf);
  // Loads every account row (the backend in place, its schema run).
  SessionResult<void> load_accounts();
  // Adds an account row from the database to `accounts_` where other
  // handles create accounts; false when there is none.
  SessionResult<bool> load_account(const std::string& account_id);
  // Takes the account for this handle before it is written (the database
  // lock must be held; nothing to take on a store of one handle). When the
  // claim is new, what the cache holds clean of the account may be stale and
  // is dropped.
  SessionResult<void> claim(const std::string& account_id);
  // Whether a cached entry of the account may be served and kept.
  bool caches(const std::string& account_id) const { return store_->owns(account_id); }

  // Whether the sealed records that `read` returns refuse this engine's
  // master key, and whether there was any: refused when at least one probe
  // record long enough to be sealed was tried and none opened. `read` runs a
  // probe statement; NotFound means no such table yet.
  struct Probe {
    bool any = false, refused = false;
  };
  db_engine::DbResult<Probe> probe_passphrase(const Read& read) const;
  // The associated data of a record at `place` (empty in the earlier
  // format), written over `out`.
  void ad_for(std::string_view purpose, std::string_view account_id, std::string_view place,
              base::Bytes& out) const;
  // seal() under an already derived key.
  SessionResult<base::Bytes> seal_with(const AccountKey& key, base::ByteView ad,
                                       base::ByteView plaintext) const;
  // A sealed record (nonce, ciphertext, tag) of `plaintext` written over
  // `out`, whose buffer is reused.
  SessionResult<void> seal_into(vevod_engine::crypto::AesGcmKeyed& sealer, base::ByteView ad,
                                base::ByteView plaintext, base::Bytes& out);
  // A context holding the account's key for `purpose`.
  SessionResult<std::unique_ptr<vevod_engine::crypto::AesGcmKeyed>> keyed_for(
      std::string_view account_id, std::string_view purpose) const;
  // open_sealed(account_id, kPurposeSignal, peer_id, sealed) through the
  // account's cached context (created on its first use).
  SessionResult<base::Bytes> open_signal(const std::string& account_id, const std::string& peer_id,
                                         base::ByteView sealed);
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
    base::Bytes ad;  // the associated data of the record being sealed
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

  // Marks the backups stopped and waits until none runs.
  void stop_backups();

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
  MasterKey master_key_{};
  bool bound_ = false;  // records carry the associated data of their place
  // Nonces of every sealed record.
  mutable vevod_engine::crypto::RandomBuffer nonces_;
  // Account id -> context keyed for opening its signal records (cold reads);
  // dropped with the account, freed (and so wiped) with the engine.
  std::unordered_map<std::string, std::unique_ptr<vevod_engine::crypto::AesGcmKeyed>>
      signal_openers_;
  std::atomic<uint64_t> db_reads_{0};
  std::atomic<uint64_t> db_writes_{0};
  // Backups running, and whether close() stopped them (backup()).
  std::mutex backup_mu_;
  std::condition_variable backup_cv_;
  int backups_ = 0;
  std::atomic<bool> backups_stopped_{false};
};

}  // namespace session_engine
