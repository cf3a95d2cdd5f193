#include "session/velto_session_engine.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/wipe.h"
#include "crypto/aes_gcm.h"
#include "crypto/random.h"
#include "crypto/sha.h"
#include "session/session_schema.h"
#include "session/session_sql.h"
#include "session/session_sql_pg.h"

namespace session_engine {

using db_engine::Value;
namespace crypto = vevod_engine::crypto;

namespace {

constexpr std::string_view kMasterKeyLabel = "kq-vault-derive-label-7:";
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Wall time in ms since the Unix epoch; 0 before the epoch.
int64_t now_ms() {
  return std::max<int64_t>(0, base::now_unix_ms());
}

SessionError db_err(db_engine::DbError e) {
  return SessionError::database(std::move(e));
}

// The payloads of a Text and a Blob value, to be refilled in place.
std::string& text_of(Value::Storage& v) {
  return std::get<size_t(db_engine::ValueKind::Text)>(v);
}
base::Bytes& blob_of(Value::Storage& v) {
  return std::get<size_t(db_engine::ValueKind::Blob)>(v);
}

template <typename T>
bool account_is(const T& key, const std::string& account_id) {
  return std::get<0>(key) == account_id;
}

}  // namespace

CacheLimits cache_limits(const SessionStoreConfig& config) {
  const uint64_t n = std::max(config.max_cache_entries, kMinCacheEntries);
  const uint64_t b = config.max_cache_bytes;
  const uint64_t t = std::max(config.cache_ttl_ms, kMinCacheTtlMs);
  auto bytes = [](uint64_t v) { return size_t(std::max(v, kMinCacheBytes)); };
  CacheLimits l;
  l.entries = size_t(n);
  l.device_bytes = bytes(b / 4);
  l.signal_bytes = bytes(b / 2);
  l.identity_bytes = bytes(b / 8);
  l.prekey_bytes = bytes(b / 8);
  l.sender_key_bytes = bytes(b / 8);
  l.ttl = std::chrono::milliseconds(t);
  return l;
}

VeltoSessionEngine::VeltoSessionEngine(const CacheLimits& l, const CacheClock& clock)
    : device_cache_(l.entries, l.device_bytes, l.ttl, clock),
      signal_cache_(l.entries, l.signal_bytes, l.ttl, clock),
      identity_key_cache_(l.entries, l.identity_bytes, l.ttl, clock),
      prekey_cache_(l.entries, l.prekey_bytes, l.ttl, clock),
      sender_key_cache_(l.entries, l.sender_key_bytes, l.ttl, clock) {}

VeltoSessionEngine::~VeltoSessionEngine() {
  base::secure_wipe(master_key_.data(), master_key_.size());
}

void VeltoSessionEngine::set_master_key(std::string_view passphrase) {
  AccountKey master =
      crypto::sha256_parts({base::as_bytes(kMasterKeyLabel), base::as_bytes(passphrase)});
  master_key_ = master;
  base::secure_wipe(master.data(), master.size());
}

SessionResult<std::unique_ptr<VeltoSessionEngine>> VeltoSessionEngine::open(
    db_engine::VeltoDBOptions options, std::string_view passphrase,
    const SessionStoreConfig& config, CacheClock clock) {
  std::unique_ptr<VeltoSessionEngine> engine(new VeltoSessionEngine(cache_limits(config), clock));
  engine->set_master_key(passphrase);

  // The passphrase is checked before open writes anything (the checkpoint
  // after a replay, the schema below): a wrong one must not seal records the
  // right one cannot read.
  bool wrong_passphrase = false;
  options.open_check = [&](db_engine::VeltoDB& db) -> db_engine::DbResult<void> {
    BASE_ASSIGN_OR_RETURN(wrong_passphrase, engine->refuses_passphrase([&](std::string_view sql) {
      return db.execute_internal(sql, {}, false);
    }));
    if (wrong_passphrase)
      return base::err(db_engine::DbError::encryption("Wrong passphrase for this store"));
    return {};
  };
  auto opened = db_engine::VeltoDB::open(std::move(options));
  if (!opened.ok()) {
    if (wrong_passphrase) return base::err(SessionError::wrong_passphrase());
    return base::err(db_err(std::move(opened).error()));
  }
  auto backend = std::make_unique<VeltoBackend>(std::move(opened).value());
  engine->velto_ = &backend->db();
  engine->store_ = std::move(backend);

  // On any failure below `engine` goes out of scope, closing the database.
  if (auto m = engine->store_->run_schema(); !m.ok())
    return base::err(db_err(std::move(m).error()));
  BASE_TRY(engine->load_accounts());
  return engine;
}

SessionResult<std::unique_ptr<VeltoSessionEngine>> VeltoSessionEngine::open_on(
    std::unique_ptr<StoreBackend> backend, std::string_view passphrase,
    const SessionStoreConfig& config, CacheClock clock) {
  std::unique_ptr<VeltoSessionEngine> engine(new VeltoSessionEngine(cache_limits(config), clock));
  engine->set_master_key(passphrase);
  engine->store_ = std::move(backend);
  StoreBackend& store = *engine->store_;
  // The schema writes no record, so it may run before the check.
  if (auto m = store.run_schema(); !m.ok()) return base::err(db_err(std::move(m).error()));
  auto refused =
      engine->refuses_passphrase([&](std::string_view sql) { return store.execute(sql); });
  if (!refused.ok()) return base::err(db_err(std::move(refused).error()));
  if (*refused) return base::err(SessionError::wrong_passphrase());
  BASE_TRY(engine->load_accounts());
  return engine;
}

namespace {

// An accounts row as AccountMetadata; nullopt for a row of other kinds.
std::optional<AccountMetadata> account_of(const std::vector<Value>& row) {
  if (row.size() < 5) return std::nullopt;
  if (row[0].kind() != db_engine::ValueKind::Text || row[1].kind() != db_engine::ValueKind::Text ||
      row[2].kind() != db_engine::ValueKind::Text || !row[3].is_integer_kind() ||
      !row[4].is_integer_kind())
    return std::nullopt;
  return AccountMetadata{row[0].as_text(), row[1].as_text(), row[2].as_text(),
                         *row[3].integer_value(), *row[4].integer_value()};
}

}  // namespace

SessionResult<void> VeltoSessionEngine::load_accounts() {
  auto rows = store_->execute(sql::kSelectAccounts);
  if (!rows.ok()) return base::err(db_err(std::move(rows).error()));
  for (const auto& row : rows->rows) {
    std::optional<AccountMetadata> a = account_of(row);
    if (!a) continue;
    std::string id = a->id;
    accounts_.insert_or_assign(std::move(id), std::move(*a));
  }
  db_reads_ = 1;
  db_writes_ = 0;
  return {};
}

SessionResult<bool> VeltoSessionEngine::load_account(const std::string& account_id) {
  if (has_account(account_id)) return true;
  if (!store_->shared()) return false;
  auto rows = store_->execute_params(sql::pg::kSelectAccount, {Value::Text(account_id)});
  if (!rows.ok()) return base::err(db_err(std::move(rows).error()));
  if (rows->rows.empty()) return false;
  std::optional<AccountMetadata> a = account_of(rows->rows.front());
  if (!a) return false;
  auto lock = cache_mu_.lock();
  accounts_.insert_or_assign(account_id, std::move(*a));
  return true;
}

SessionResult<void> VeltoSessionEngine::claim(const std::string& account_id) {
  if (!store_->shared()) return {};
  bool newly = false;
  if (auto c = store_->claim(account_id, newly); !c.ok())
    return base::err(db_err(std::move(c).error()));
  if (!newly) return {};
  // Held now, perhaps again after another handle wrote the account: only
  // this handle's own unwritten records (dirty or being flushed) are kept.
  auto lock = cache_mu_.lock();
  for (const SignalKey& k : signal_cache_.keys_if([&](const SignalKey& key) {
         if (!account_is(key, account_id)) return false;
         const auto* e = signal_cache_.entry(key);
         return e && e->state == EntryState::Clean;
       }))
    (void)signal_cache_.remove(k);
  return {};
}

// ---- keys and sealing ----

namespace {

// One sealed record of each kind, with the account and purpose it is sealed
// for: the first row of its table (a table not created yet has none).
struct SealedProbe {
  std::string_view sql;
  std::string_view purpose;
};
constexpr SealedProbe kSealedProbes[] = {
    {"SELECT account_id, encrypted_noise_key FROM device_state LIMIT 1", kPurposeDeviceNoise},
    {"SELECT account_id, encrypted_session FROM signal_sessions LIMIT 1", kPurposeSignal},
    {"SELECT account_id, encrypted_key FROM prekeys LIMIT 1", kPurposePrekey},
};

}  // namespace

template <typename Read>
db_engine::DbResult<bool> VeltoSessionEngine::refuses_passphrase(Read&& read) const {
  bool probed = false;
  for (const SealedProbe& p : kSealedProbes) {
    auto rows = read(p.sql);
    if (!rows.ok()) {
      if (rows.error().kind() == db_engine::DbError::Kind::NotFound) continue;  // no such table yet
      return base::err(std::move(rows).error());
    }
    if (rows->rows.empty()) continue;
    const auto& row = rows->rows.front();
    if (row.size() != 2 || row[0].kind() != db_engine::ValueKind::Text ||
        row[1].kind() != db_engine::ValueKind::Blob)
      continue;
    probed = true;
    // One record that opens shows the key is right; a record that fails may
    // be damaged on its own, so the others are tried before refusing.
    if (open_sealed(row[0].as_text(), p.purpose, row[1].as_blob()).ok()) return false;
  }
  return probed;
}

AccountKey VeltoSessionEngine::derive_account_key(std::string_view account_id,
                                                  std::string_view purpose) const {
  static constexpr uint8_t kColon = ':';
  return crypto::sha256_parts({base::ByteView(master_key_), base::as_bytes(account_id),
                               base::ByteView(&kColon, 1), base::as_bytes(purpose)});
}

SessionResult<base::Bytes> VeltoSessionEngine::seal(std::string_view account_id,
                                                    std::string_view purpose,
                                                    base::ByteView plaintext) const {
  AccountKey key = derive_account_key(account_id, purpose);
  auto out = seal_with(key, plaintext);
  base::secure_wipe(key.data(), key.size());
  return out;
}

SessionResult<base::Bytes> VeltoSessionEngine::seal_with(const AccountKey& key,
                                                         base::ByteView plaintext) const {
  base::Bytes out(kNonceBytes);
  out.reserve(kNonceBytes + plaintext.size() + kTagBytes);
  nonces_.fill(std::span<uint8_t>(out.data(), kNonceBytes));
  // The nonce is copied out first: appending may move the vector.
  std::array<uint8_t, kNonceBytes> nonce;
  std::copy_n(out.begin(), kNonceBytes, nonce.begin());
  auto ct = crypto::aes_gcm_encrypt_append(key, nonce, plaintext, {}, out);
  if (!ct.ok()) return base::err(SessionError::serialization(std::move(ct).error()));
  return out;
}

SessionResult<void> VeltoSessionEngine::seal_into(crypto::AesGcmKeyed& sealer,
                                                  base::ByteView plaintext, base::Bytes& out) {
  out.resize(kNonceBytes + plaintext.size() + kTagBytes);
  nonces_.fill(std::span<uint8_t>(out.data(), kNonceBytes));
  auto ct = sealer.encrypt_into(crypto::Nonce12View(out.data(), kNonceBytes), plaintext, {},
                                out.data() + kNonceBytes);
  if (!ct.ok()) return base::err(SessionError::serialization(std::move(ct).error()));
  return {};
}

SessionResult<std::unique_ptr<crypto::AesGcmKeyed>> VeltoSessionEngine::keyed_for(
    std::string_view account_id, std::string_view purpose) const {
  AccountKey key = derive_account_key(account_id, purpose);
  auto k = crypto::AesGcmKeyed::create(key);
  base::secure_wipe(key.data(), key.size());
  if (!k.ok()) return base::err(SessionError::serialization(std::move(k).error()));
  return std::move(k).value();
}

SessionResult<base::Bytes> VeltoSessionEngine::open_sealed(std::string_view account_id,
                                                           std::string_view purpose,
                                                           base::ByteView sealed) const {
  if (sealed.size() < kNonceBytes)
    return base::err(SessionError::serialization("Sealed record too short"));
  AccountKey key = derive_account_key(account_id, purpose);
  auto pt = crypto::aes_gcm_decrypt(key, crypto::Nonce12View(sealed.data(), kNonceBytes),
                                    sealed.subspan(kNonceBytes), {});
  base::secure_wipe(key.data(), key.size());
  if (!pt.ok()) return base::err(SessionError::access_denied(std::move(pt).error()));
  return std::move(pt).value();
}

// ---- transactions ----

template <typename Body>
SessionResult<void> VeltoSessionEngine::in_transaction(Body&& body) {
  if (auto b = store_->execute(sql::kBegin); !b.ok()) {
    // A BEGIN whose log write failed leaves its transaction open; roll it
    // back so that the next BEGIN of this store can succeed.
    if (store_->in_transaction()) (void)store_->execute(sql::kRollback);
    return base::err(db_err(std::move(b).error()));
  }
  SessionResult<void> r = body();
  if (r.ok()) {
    auto c = store_->execute(sql::kCommit);
    if (c.ok()) return {};
    r = base::err(db_err(std::move(c).error()));
  }
  (void)store_->execute(sql::kRollback);
  return r;
}

// ---- accounts and devices ----

SessionResult<AccountMetadata> VeltoSessionEngine::create_session(
    const std::string& account_id, const std::string& account_identifier) {
  auto db_lock = db_mu_.lock_spell();
  BASE_TRY(claim(account_id));
  const int64_t now = now_ms();
  auto r = store_->execute_params(sql::kInsertAccount,
                                  {Value::Text(account_id), Value::Text(account_identifier),
                                   Value::Text("created"), Value::BigInt(now), Value::BigInt(now)});
  if (!r.ok()) return base::err(db_err(std::move(r).error()));
  ++db_writes_;
  AccountMetadata a{account_id, account_identifier, "created", now, now};
  auto cache_lock = cache_mu_.lock();
  accounts_.insert_or_assign(account_id, a);
  return a;
}

std::vector<AccountMetadata> VeltoSessionEngine::list_accounts() const {
  auto lock = cache_mu_.lock();
  std::vector<AccountMetadata> out;
  out.reserve(accounts_.size());
  for (const auto& [id, a] : accounts_) {
    (void)id;
    out.push_back(a);
  }
  return out;
}

SessionResult<void> VeltoSessionEngine::save_device_state(const std::string& account_id,
                                                          const std::string& device_id,
                                                          int32_t registration_id,
                                                          base::ByteView noise_private_key,
                                                          base::ByteView identity_private_key) {
  auto db_lock = db_mu_.lock_spell();
  BASE_ASSIGN_OR_RETURN(bool known, load_account(account_id));
  if (!known) return base::err(SessionError::account_not_found(account_id));
  BASE_TRY(claim(account_id));
  BASE_ASSIGN_OR_RETURN(base::Bytes sealed_noise,
                        seal(account_id, kPurposeDeviceNoise, noise_private_key));
  BASE_ASSIGN_OR_RETURN(base::Bytes sealed_identity,
                        seal(account_id, kPurposeDeviceIdentity, identity_private_key));
  const int64_t now = now_ms();
  BASE_TRY(in_transaction([&]() -> SessionResult<void> {
    auto d = store_->execute_params(sql::kDeleteDevice, {Value::Text(account_id)});
    if (!d.ok()) return base::err(db_err(std::move(d).error()));
    auto i = store_->execute_params(
        sql::kInsertDevice, {Value::Text(account_id), Value::Text(device_id),
                             Value::Integer(registration_id), Value::Blob(sealed_noise),
                             Value::Blob(sealed_identity), Value::Integer(1), Value::BigInt(now)});
    if (!i.ok()) return base::err(db_err(std::move(i).error()));
    return {};
  }));
  ++db_writes_;
  auto cache_lock = cache_mu_.lock();
  device_cache_.insert(account_id,
                       DeviceRecord{account_id, device_id, std::move(sealed_noise),
                                    std::move(sealed_identity), registration_id, 1},
                       kDeviceRecordCharge, EntryState::Clean, 1);
  return {};
}

SessionResult<void> VeltoSessionEngine::destroy_session(const std::string& account_id) {
  auto db_lock = db_mu_.lock_spell();
  BASE_ASSIGN_OR_RETURN(bool known, load_account(account_id));
  if (!known) return base::err(SessionError::account_not_found(account_id));
  BASE_TRY(claim(account_id));
  BASE_TRY(in_transaction([&]() -> SessionResult<void> {
    for (std::string_view stmt : sql::kDestroyAccountRows) {
      auto d = store_->execute_params(stmt, {Value::Text(account_id)});
      if (!d.ok()) return base::err(db_err(std::move(d).error()));
    }
    auto a = store_->execute_params(sql::kDeleteAccount, {Value::Text(account_id)});
    if (!a.ok()) return base::err(db_err(std::move(a).error()));
    return {};
  }));
  if (auto c = store_->checkpoint(); !c.ok()) return base::err(db_err(std::move(c).error()));
  signal_openers_.erase(account_id);
  auto cache_lock = cache_mu_.lock();
  accounts_.erase(account_id);
  (void)device_cache_.remove(account_id);
  // Every signal entry of the account goes, clean ones included: a clean
  // entry left behind would be served if the same id were created again,
  // although the database no longer holds the record.
  for (const SignalKey& k :
       signal_cache_.keys_if([&](const SignalKey& key) { return account_is(key, account_id); }))
    (void)signal_cache_.remove(k);
  return {};
}

// ---- signal records ----

SessionResult<void> VeltoSessionEngine::put_signal_session(const std::string& account_id,
                                                           const std::string& peer_id,
                                                           base::ByteView record) {
  if (store_->shared() && !store_->owns(account_id)) {
    // The first write of an account on a shared store claims it: one
    // request to the server, under the database lock.
    auto db_lock = db_mu_.lock();
    BASE_ASSIGN_OR_RETURN(bool known, load_account(account_id));
    if (!known) return base::err(SessionError::account_not_found(account_id));
    BASE_TRY(claim(account_id));
  }
  auto lock = cache_mu_.lock();
  if (!accounts_.count(account_id)) return base::err(SessionError::account_not_found(account_id));
  (void)signal_cache_.insert_next_version(SignalKey{account_id, peer_id},
                                          base::Bytes(record.begin(), record.end()), record.size(),
                                          EntryState::Dirty);
  return {};
}

SessionResult<std::optional<base::Bytes>> VeltoSessionEngine::get_signal_session(
    const std::string& account_id, const std::string& peer_id) {
  SignalKey key{account_id, peer_id};
  // An account another handle may be writing is read from the database.
  const bool cached = caches(account_id);
  bool known = true;
  {
    auto lock = cache_mu_.lock();
    if (!accounts_.count(account_id)) {
      if (!store_->shared()) return base::err(SessionError::account_not_found(account_id));
      known = false;
    } else if (cached) {
      if (const base::Bytes* v = signal_cache_.get(key)) return std::optional<base::Bytes>(*v);
    } else if (const auto* e = signal_cache_.entry(key); e && e->state != EntryState::Clean) {
      // A record this handle put and has not written yet (its claim lost
      // with the connection) is newer than the table's.
      return std::optional<base::Bytes>(e->value);
    }
  }
  // Cold read. Under the database lock the table holds the latest record of
  // a key that is not cached: a record put since the miss above is cached
  // (and kept), and a flush settles its records before it lets the lock go.
  auto db_lock = db_mu_.lock();
  if (!known) {
    BASE_ASSIGN_OR_RETURN(known, load_account(account_id));
    if (!known) return base::err(SessionError::account_not_found(account_id));
  }
  ++db_reads_;
  auto r =
      store_->execute_params(sql::kSelectSignal, {Value::Text(account_id), Value::Text(peer_id)});
  if (!r.ok()) return base::err(db_err(std::move(r).error()));
  if (r->rows.empty()) return std::optional<base::Bytes>();
  const auto& row = r->rows.front();
  if (row.size() < 2 || row[0].kind() != db_engine::ValueKind::Blob || !row[1].is_integer_kind())
    return std::optional<base::Bytes>();
  BASE_ASSIGN_OR_RETURN(base::Bytes plain, open_signal(account_id, row[0].as_blob()));
  const uint64_t version = static_cast<uint64_t>(*row[1].integer_value());
  auto cache_lock = cache_mu_.lock();
  // A put that landed meanwhile wins: its entry is newer than the row read
  // here (or, already flushed, the same), so it is left alone.
  if (cached && accounts_.count(account_id) && !signal_cache_.entry(key))
    signal_cache_.insert(std::move(key), plain, plain.size(), EntryState::Clean, version);
  return std::optional<base::Bytes>(std::move(plain));
}

SessionResult<base::Bytes> VeltoSessionEngine::open_signal(const std::string& account_id,
                                                           base::ByteView sealed) {
  if (sealed.size() < kNonceBytes)
    return base::err(SessionError::serialization("Sealed record too short"));
  auto it = signal_openers_.find(account_id);
  if (it == signal_openers_.end()) {
    BASE_ASSIGN_OR_RETURN(auto k, keyed_for(account_id, kPurposeSignal));
    it = signal_openers_.emplace(account_id, std::move(k)).first;
  }
  base::ByteView body = sealed.subspan(kNonceBytes);
  if (body.size() < kTagBytes)
    return base::err(SessionError::access_denied(crypto::kGcmAuthFailure));
  base::Bytes plain(body.size() - kTagBytes);
  auto pt = it->second->decrypt_into(crypto::Nonce12View(sealed.data(), kNonceBytes), body, {},
                                     plain.data());
  if (!pt.ok()) return base::err(SessionError::access_denied(std::move(pt).error()));
  return plain;
}

uint64_t FlushBatch::size() const {
  uint64_t n = 0;
  for (const auto& a : accounts_) n += a.signals.size() + a.prekeys.size();
  return n;
}

bool VeltoSessionEngine::has_account(const std::string& account_id) const {
  auto lock = cache_mu_.lock();
  return accounts_.count(account_id) != 0;
}

namespace {

// The account's dirty entries of one cache, now Flushing: each is found
// once, from the cache's index of the account's dirty entries.
template <typename Cache, typename Out>
void take_group(Cache& cache, const std::string& account_id, Out& out) {
  auto refs = cache.take_dirty_group(account_id, EntryState::Flushing);
  out.reserve(refs.size());
  for (const auto& r : refs) out.push_back({r, r.entry().version});
}

// The entry is still the one the batch took: Flushing at the version of
// the take, so nothing was put since (versions only grow) and what the
// batch wrote is its value.
template <typename Ref>
bool unchanged(const Ref& r, uint64_t version) {
  return r.entry().state == EntryState::Flushing && r.entry().version == version;
}

// Records copied out or settled per hold of the cache lock, so that puts
// and gets wait for at most one such spell.
constexpr size_t kSpell = 128;

// Copies the values of records[from, from + n) into `values` and their
// versions into `versions` (both reused); `mu` is the cache lock.
template <typename Records>
void copy_spell(HandoffMutex& mu, const Records& records, size_t from, size_t n,
                std::vector<base::Bytes>& values, std::vector<uint64_t>& versions) {
  auto lock = mu.lock_spell();
  for (size_t j = 0; j < n; ++j) {
    const auto& e = records[from + j].ref.entry();
    values[j].assign(e.value.begin(), e.value.end());
    versions[j] = e.version;
  }
}

}  // namespace

SessionResult<FlushBatch> VeltoSessionEngine::take_account_flush(const std::string& account_id) {
  auto lock = cache_mu_.lock();
  if (!accounts_.count(account_id)) return base::err(SessionError::account_not_found(account_id));
  FlushBatch b;
  FlushBatch::Account a{account_id, {}, {}};
  take_group(signal_cache_, account_id, a.signals);
  take_group(prekey_cache_, account_id, a.prekeys);
  if (!a.signals.empty() || !a.prekeys.empty()) b.accounts_.push_back(std::move(a));
  return b;
}

FlushBatch VeltoSessionEngine::take_all_flush() {
  auto lock = cache_mu_.lock();
  FlushBatch b;
  b.all_ = true;
  b.accounts_.reserve(accounts_.size());
  for (const auto& [id, meta] : accounts_) {
    (void)meta;
    FlushBatch::Account a{id, {}, {}};
    take_group(signal_cache_, id, a.signals);
    take_group(prekey_cache_, id, a.prekeys);
    if (!a.signals.empty() || !a.prekeys.empty()) b.accounts_.push_back(std::move(a));
  }
  return b;
}

SessionResult<uint64_t> VeltoSessionEngine::flush_account(const std::string& account_id) {
  BASE_ASSIGN_OR_RETURN(FlushBatch b, take_account_flush(account_id));
  return write_flush(std::move(b));
}

SessionResult<uint64_t> VeltoSessionEngine::flush_all() {
  return write_flush(take_all_flush());
}

SessionResult<uint64_t> VeltoSessionEngine::write_flush(FlushBatch batch) {
  // Cold reads get the database lock between two spells of a transaction
  // and between two accounts, so they wait for one spell's writes at most.
  // A read in the middle of a transaction is of a key no batch in flight
  // holds (those are cached until settled), whose row the transaction
  // leaves alone.
  auto db_lock = db_mu_.lock_spell();
  const auto& accounts = batch.accounts_;
  if (!batch.all_) {
    if (accounts.empty()) return uint64_t(0);
    auto n = write_account(accounts.front(), db_lock);
    settle_account(accounts.front(), n.ok());
    if (!n.ok()) return base::err(std::move(n).error());
    db_writes_ += *n;
    return *n;
  }
  // Every account: each is its own transaction, but their commits share one
  // sync of the log, and their entries are settled only once that sync (or
  // a checkpoint on the way) has made them durable. The first failure stops
  // the walk; what was written before it is still made durable.
  std::vector<uint64_t> counts;
  counts.reserve(accounts.size());
  SessionResult<uint64_t> failed = uint64_t(0);
  store_->begin_commit_group();
  for (const auto& a : accounts) {
    db_mu_.hand_off(db_lock);
    failed = write_account(a, db_lock);
    if (!failed.ok()) break;
    counts.push_back(*failed);
  }
  auto synced = store_->end_commit_group();
  uint64_t total = 0;
  for (size_t i = 0; i < accounts.size(); ++i) {
    const bool durable = synced.ok() && i < counts.size();
    settle_account(accounts[i], durable);
    if (durable) total += counts[i];
  }
  db_writes_ += total;
  if (!failed.ok()) return base::err(std::move(failed).error());
  if (!synced.ok()) return base::err(db_err(std::move(synced).error()));
  return total;
}

SessionResult<uint64_t> VeltoSessionEngine::close() {
  BASE_ASSIGN_OR_RETURN(uint64_t n, flush_all());
  auto db_lock = db_mu_.lock_spell();
  if (auto c = store_->checkpoint(); !c.ok()) return base::err(db_err(std::move(c).error()));
  return n;
}

void VeltoSessionEngine::restore_flush(FlushBatch batch) {
  for (const auto& a : batch.accounts_) settle_account(a, false);
}

SessionResult<uint64_t> VeltoSessionEngine::write_account(const FlushBatch::Account& a,
                                                          std::unique_lock<std::mutex>& db_lock) {
  const std::string& account_id = a.id;
  // Claimed by the put; claimed again after a lost connection.
  BASE_TRY(claim(account_id));
  const int64_t now = now_ms();
  uint64_t count = 0;
  // Every record of the flush belongs to this account: each purpose's key is
  // derived and set up once (the contexts wipe it when the flush ends).
  std::unique_ptr<crypto::AesGcmKeyed> signal_sealer, prekey_sealer;
  if (!a.signals.empty()) {
    BASE_ASSIGN_OR_RETURN(signal_sealer, keyed_for(account_id, kPurposeSignal));
  }
  if (!a.prekeys.empty()) {
    BASE_ASSIGN_OR_RETURN(prekey_sealer, keyed_for(account_id, kPurposePrekey));
  }
  BASE_TRY(in_transaction([&]() -> SessionResult<void> {
    // One parameter list per statement, refilled for each record: the
    // account is the same throughout and the texts and sealed blobs reuse
    // their buffers. Keys are read through the handles (a key never
    // changes while its entry lives); values are copied out a spell at a
    // time, since a put may replace them meanwhile.
    std::vector<base::Bytes> values(kSpell);
    std::vector<uint64_t> versions(kSpell);
    std::vector<Value> del{Value::Text(account_id), Value::Text(std::string())};
    std::vector<Value> ins{Value::Text(account_id), Value::Text(std::string()),
                           Value::Blob(base::Bytes()), Value::Integer(0), Value::BigInt(now)};
    for (size_t from = 0; from < a.signals.size(); from += kSpell) {
      const size_t n = std::min(kSpell, a.signals.size() - from);
      if (from > 0) db_mu_.hand_off(db_lock);
      copy_spell(cache_mu_, a.signals, from, n, values, versions);
      for (size_t j = 0; j < n; ++j) {
        const auto& r = a.signals[from + j];
        const std::string& peer = std::get<1>(r.ref.key());
        text_of(del[1].storage()).assign(peer);
        auto d = store_->execute_params(sql::kDeleteSignal, del);
        if (!d.ok()) return base::err(db_err(std::move(d).error()));
        if (!values[j].empty()) {
          text_of(ins[1].storage()).assign(peer);
          BASE_TRY(seal_into(*signal_sealer, values[j], blob_of(ins[2].storage())));
          ins[3] = Value::Integer(static_cast<int32_t>(static_cast<uint32_t>(versions[j])));
          auto i = store_->execute_params(sql::kInsertSignal, ins);
          if (!i.ok()) return base::err(db_err(std::move(i).error()));
        }
        ++count;
      }
    }
    std::vector<Value> pdel{Value::Text(account_id), Value::Integer(0)};
    std::vector<Value> pins{Value::Text(account_id), Value::Integer(0), Value::Blob(base::Bytes()),
                            Value::Boolean(true), Value::BigInt(now)};
    for (size_t from = 0; from < a.prekeys.size(); from += kSpell) {
      const size_t n = std::min(kSpell, a.prekeys.size() - from);
      db_mu_.hand_off(db_lock);
      copy_spell(cache_mu_, a.prekeys, from, n, values, versions);
      for (size_t j = 0; j < n; ++j) {
        const int32_t key_id = std::get<1>(a.prekeys[from + j].ref.key());
        BASE_TRY(seal_into(*prekey_sealer, values[j], blob_of(pins[2].storage())));
        pdel[1] = Value::Integer(key_id);
        auto d = store_->execute_params(sql::kDeletePrekey, pdel);
        if (!d.ok()) return base::err(db_err(std::move(d).error()));
        pins[1] = Value::Integer(key_id);
        auto i = store_->execute_params(sql::kInsertPrekey, pins);
        if (!i.ok()) return base::err(db_err(std::move(i).error()));
        ++count;
      }
    }
    return {};
  }));
  return count;
}

void VeltoSessionEngine::settle_account(const FlushBatch::Account& a, bool written) {
  // Only an entry the batch still owns changes: one put again meanwhile is
  // Dirty at a newer version (or Flushing in a later batch) and stays so.
  // The cache lock is handed to waiting callers every kSpell records.
  auto lock = cache_mu_.lock_spell();
  const auto& s = a.signals;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % kSpell == kSpell - 1) cache_mu_.hand_off(lock);
    const auto& r = s[i];
    if (!unchanged(r.ref, r.version)) continue;
    if (!written)
      signal_cache_.set_state(r.ref, EntryState::Dirty);
    else if (r.ref.entry().value.empty())
      signal_cache_.remove(r.ref);
    else
      signal_cache_.set_state(r.ref, EntryState::Clean);
  }
  const auto& p = a.prekeys;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i % kSpell == kSpell - 1) cache_mu_.hand_off(lock);
    const auto& r = p[i];
    if (unchanged(r.ref, r.version))
      prekey_cache_.set_state(r.ref, written ? EntryState::Clean : EntryState::Dirty);
  }
}

SessionMetrics VeltoSessionEngine::metrics() const {
  auto lock = cache_mu_.lock();
  SessionMetrics m;
  m.active_sessions = accounts_.size();
  m.loaded_sessions = device_cache_.length();
  m.cached_signal_records = signal_cache_.length();
  m.cached_prekeys = prekey_cache_.length();
  m.dirty_records = signal_cache_.dirty_count() + prekey_cache_.dirty_count();
  m.cache_memory_bytes = uint64_t(device_cache_.current_bytes()) + signal_cache_.current_bytes() +
                         identity_key_cache_.current_bytes() + prekey_cache_.current_bytes() +
                         sender_key_cache_.current_bytes();
  m.cache_hits = device_cache_.hits() + signal_cache_.hits() + prekey_cache_.hits();
  m.cache_misses = device_cache_.misses() + signal_cache_.misses() + prekey_cache_.misses();
  m.cache_evictions =
      device_cache_.evictions() + signal_cache_.evictions() + prekey_cache_.evictions();
  m.db_reads = db_reads_.load();
  m.db_writes = db_writes_.load();
  if (store_->shared()) m.round_trips = store_->round_trips();
  return m;
}

}  // namespace session_engine
