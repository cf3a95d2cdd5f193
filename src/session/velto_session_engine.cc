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

namespace session_engine {

using db_engine::Value;
namespace crypto = vevod_engine::crypto;

namespace {

constexpr std::string_view kMasterKeyLabel = "kq-vault-derive-label-7:";
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Wall time in ms since the Unix epoch; 0 before the epoch.
int64_t now_ms() { return std::max<int64_t>(0, base::now_unix_ms()); }

SessionError db_err(db_engine::DbError e) { return SessionError::database(std::move(e)); }

// The payloads of a Text and a Blob value, to be refilled in place.
std::string& text_of(Value::Storage& v) { return std::get<size_t(db_engine::ValueKind::Text)>(v); }
base::Bytes& blob_of(Value::Storage& v) { return std::get<size_t(db_engine::ValueKind::Blob)>(v); }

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

VeltoSessionEngine::VeltoSessionEngine(std::unique_ptr<db_engine::VeltoDB> db,
                                       const CacheLimits& l, const CacheClock& clock)
    : db_(std::move(db)),
      device_cache_(l.entries, l.device_bytes, l.ttl, clock),
      signal_cache_(l.entries, l.signal_bytes, l.ttl, clock),
      identity_key_cache_(l.entries, l.identity_bytes, l.ttl, clock),
      prekey_cache_(l.entries, l.prekey_bytes, l.ttl, clock),
      sender_key_cache_(l.entries, l.sender_key_bytes, l.ttl, clock) {}

VeltoSessionEngine::~VeltoSessionEngine() { base::secure_wipe(master_key_.data(), master_key_.size()); }

SessionResult<std::unique_ptr<VeltoSessionEngine>> VeltoSessionEngine::open(
    db_engine::VeltoDBOptions options, std::string_view passphrase,
    const SessionStoreConfig& config, CacheClock clock) {
  std::unique_ptr<VeltoSessionEngine> engine(
      new VeltoSessionEngine(nullptr, cache_limits(config), clock));
  AccountKey master =
      crypto::sha256_parts({base::as_bytes(kMasterKeyLabel), base::as_bytes(passphrase)});
  engine->master_key_ = master;
  base::secure_wipe(master.data(), master.size());

  // The passphrase is checked before open writes anything (the checkpoint
  // after a replay, the schema below): a wrong one must not seal records the
  // right one cannot read.
  bool wrong_passphrase = false;
  options.open_check = [&](db_engine::VeltoDB& db) -> db_engine::DbResult<void> {
    BASE_ASSIGN_OR_RETURN(wrong_passphrase, engine->refuses_passphrase(db));
    if (wrong_passphrase) return base::err(db_engine::DbError::encryption("Wrong passphrase for this store"));
    return {};
  };
  auto opened = db_engine::VeltoDB::open(std::move(options));
  if (!opened.ok()) {
    if (wrong_passphrase) return base::err(SessionError::wrong_passphrase());
    return base::err(db_err(std::move(opened).error()));
  }
  std::unique_ptr<db_engine::VeltoDB> db = std::move(opened).value();

  // On any failure below `db` goes out of scope, closing the database.
  if (auto m = run_session_migrations(*db); !m.ok()) return base::err(db_err(std::move(m).error()));

  auto rows = db->execute(sql::kSelectAccounts);
  if (!rows.ok()) return base::err(db_err(std::move(rows).error()));
  for (const auto& row : rows->rows) {
    if (row.size() < 5) continue;
    if (row[0].kind() != db_engine::ValueKind::Text || row[1].kind() != db_engine::ValueKind::Text ||
        row[2].kind() != db_engine::ValueKind::Text || !row[3].is_integer_kind() ||
        !row[4].is_integer_kind())
      continue;
    AccountMetadata a{row[0].as_text(), row[1].as_text(), row[2].as_text(),
                      *row[3].integer_value(), *row[4].integer_value()};
    std::string id = a.id;
    engine->accounts_.insert_or_assign(std::move(id), std::move(a));
  }
  engine->db_ = std::move(db);
  engine->db_reads_ = 1;
  engine->db_writes_ = 0;
  return engine;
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

db_engine::DbResult<bool> VeltoSessionEngine::refuses_passphrase(db_engine::VeltoDB& db) const {
  bool probed = false;
  for (const SealedProbe& p : kSealedProbes) {
    auto rows = db.execute_internal(p.sql, {}, false);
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
  if (auto b = db_->execute(sql::kBegin); !b.ok()) {
    // A BEGIN whose log write failed leaves its transaction open; roll it
    // back so that the next BEGIN of this store can succeed.
    if (db_->in_transaction()) (void)db_->execute(sql::kRollback);
    return base::err(db_err(std::move(b).error()));
  }
  SessionResult<void> r = body();
  if (r.ok()) {
    auto c = db_->execute(sql::kCommit);
    if (c.ok()) return {};
    r = base::err(db_err(std::move(c).error()));
  }
  (void)db_->execute(sql::kRollback);
  return r;
}

// ---- accounts and devices ----

SessionResult<AccountMetadata> VeltoSessionEngine::create_session(
    const std::string& account_id, const std::string& account_identifier) {
  const int64_t now = now_ms();
  auto r = db_->execute_params(sql::kInsertAccount,
                               {Value::Text(account_id), Value::Text(account_identifier),
                                Value::Text("created"), Value::BigInt(now), Value::BigInt(now)});
  if (!r.ok()) return base::err(db_err(std::move(r).error()));
  ++db_writes_;
  AccountMetadata a{account_id, account_identifier, "created", now, now};
  accounts_.insert_or_assign(account_id, a);
  return a;
}

std::vector<AccountMetadata> VeltoSessionEngine::list_accounts() const {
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
  if (!accounts_.count(account_id)) return base::err(SessionError::account_not_found(account_id));
  BASE_ASSIGN_OR_RETURN(base::Bytes sealed_noise,
                        seal(account_id, kPurposeDeviceNoise, noise_private_key));
  BASE_ASSIGN_OR_RETURN(base::Bytes sealed_identity,
                        seal(account_id, kPurposeDeviceIdentity, identity_private_key));
  const int64_t now = now_ms();
  BASE_TRY(in_transaction([&]() -> SessionResult<void> {
    auto d = db_->execute_params(sql::kDeleteDevice, {Value::Text(account_id)});
    if (!d.ok()) return base::err(db_err(std::move(d).error()));
    auto i = db_->execute_params(
        sql::kInsertDevice,
        {Value::Text(account_id), Value::Text(device_id), Value::Integer(registration_id),
         Value::Blob(sealed_noise), Value::Blob(sealed_identity), Value::Integer(1),
         Value::BigInt(now)});
    if (!i.ok()) return base::err(db_err(std::move(i).error()));
    return {};
  }));
  ++db_writes_;
  device_cache_.insert(account_id,
                       DeviceRecord{account_id, device_id, std::move(sealed_noise),
                                    std::move(sealed_identity), registration_id, 1},
                       kDeviceRecordCharge, EntryState::Clean, 1);
  return {};
}

SessionResult<void> VeltoSessionEngine::destroy_session(const std::string& account_id) {
  if (!accounts_.count(account_id)) return base::err(SessionError::account_not_found(account_id));
  BASE_TRY(in_transaction([&]() -> SessionResult<void> {
    for (std::string_view stmt : sql::kDestroyAccountRows) {
      auto d = db_->execute_params(stmt, {Value::Text(account_id)});
      if (!d.ok()) return base::err(db_err(std::move(d).error()));
    }
    auto a = db_->execute_params(sql::kDeleteAccount, {Value::Text(account_id)});
    if (!a.ok()) return base::err(db_err(std::move(a).error()));
    return {};
  }));
  if (auto c = db_->checkpoint(); !c.ok()) return base::err(db_err(std::move(c).error()));
  accounts_.erase(account_id);
  signal_openers_.erase(account_id);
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
  if (!accounts_.count(account_id)) return base::err(SessionError::account_not_found(account_id));
  (void)signal_cache_.insert_next_version(SignalKey{account_id, peer_id},
                                          base::Bytes(record.begin(), record.end()),
                                          record.size(), EntryState::Dirty);
  return {};
}

SessionResult<std::optional<base::Bytes>> VeltoSessionEngine::get_signal_session(
    const std::string& account_id, const std::string& peer_id) {
  if (!accounts_.count(account_id)) return base::err(SessionError::account_not_found(account_id));
  SignalKey key{account_id, peer_id};
  if (const base::Bytes* v = signal_cache_.get(key)) return std::optional<base::Bytes>(*v);
  ++db_reads_;
  auto r = db_->execute_params(sql::kSelectSignal, {Value::Text(account_id), Value::Text(peer_id)});
  if (!r.ok()) return base::err(db_err(std::move(r).error()));
  if (r->rows.empty()) return std::optional<base::Bytes>();
  const auto& row = r->rows.front();
  if (row.size() < 2 || row[0].kind() != db_engine::ValueKind::Blob || !row[1].is_integer_kind())
    return std::optional<base::Bytes>();
  BASE_ASSIGN_OR_RETURN(base::Bytes plain, open_signal(account_id, row[0].as_blob()));
  const uint64_t version = static_cast<uint64_t>(*row[1].integer_value());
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

SessionResult<void> VeltoSessionEngine::write_account(const std::string& account_id, FlushBatch& batch) {
  // The account's dirty entries, now Flushing, as handles: each is found
  // once, here, from the caches' index of the account's dirty entries.
  batch.signals = signal_cache_.take_dirty_group(account_id, EntryState::Flushing);
  batch.prekeys = prekey_cache_.take_dirty_group(account_id, EntryState::Flushing);
  const std::vector<SignalCache::Ref>& s = batch.signals;
  const std::vector<PrekeyCache::Ref>& p = batch.prekeys;
  if (s.empty() && p.empty()) return {};
  const int64_t now = now_ms();

  uint64_t count = 0;
  // Every record of the flush belongs to this account: each purpose's key is
  // derived and set up once (the contexts wipe it when the flush ends).
  std::unique_ptr<crypto::AesGcmKeyed> signal_sealer, prekey_sealer;
  auto written = [&]() -> SessionResult<void> {
    if (!s.empty()) {
      BASE_ASSIGN_OR_RETURN(signal_sealer, keyed_for(account_id, kPurposeSignal));
    }
    if (!p.empty()) {
      BASE_ASSIGN_OR_RETURN(prekey_sealer, keyed_for(account_id, kPurposePrekey));
    }
    return {};
  }();
  if (written.ok()) written = in_transaction([&]() -> SessionResult<void> {
    // One parameter list per statement, refilled for each record: the
    // account is the same throughout and the texts and sealed blobs reuse
    // their buffers.
    std::vector<Value> del{Value::Text(account_id), Value::Text(std::string())};
    std::vector<Value> ins{Value::Text(account_id), Value::Text(std::string()),
                           Value::Blob(base::Bytes()), Value::Integer(0), Value::BigInt(now)};
    for (const auto& r : s) {
      const auto& e = r.entry();
      const std::string& peer = std::get<1>(r.key());
      text_of(del[1].storage()).assign(peer);
      auto d = db_->execute_params(sql::kDeleteSignal, del);
      if (!d.ok()) return base::err(db_err(std::move(d).error()));
      if (!e.value.empty()) {
        text_of(ins[1].storage()).assign(peer);
        BASE_TRY(seal_into(*signal_sealer, e.value, blob_of(ins[2].storage())));
        ins[3] = Value::Integer(static_cast<int32_t>(static_cast<uint32_t>(e.version)));
        auto i = db_->execute_params(sql::kInsertSignal, ins);
        if (!i.ok()) return base::err(db_err(std::move(i).error()));
      }
      ++count;
    }
    std::vector<Value> pdel{Value::Text(account_id), Value::Integer(0)};
    std::vector<Value> pins{Value::Text(account_id), Value::Integer(0), Value::Blob(base::Bytes()),
                            Value::Boolean(true), Value::BigInt(now)};
    for (const auto& r : p) {
      const int32_t key_id = std::get<1>(r.key());
      BASE_TRY(seal_into(*prekey_sealer, r.entry().value, blob_of(pins[2].storage())));
      pdel[1] = Value::Integer(key_id);
      auto d = db_->execute_params(sql::kDeletePrekey, pdel);
      if (!d.ok()) return base::err(db_err(std::move(d).error()));
      pins[1] = Value::Integer(key_id);
      auto i = db_->execute_params(sql::kInsertPrekey, pins);
      if (!i.ok()) return base::err(db_err(std::move(i).error()));
      ++count;
    }
    return {};
  });

  if (!written.ok()) {
    settle(batch, false);
    return base::err(std::move(written).error());
  }
  batch.count = count;
  return {};
}

void VeltoSessionEngine::settle(FlushBatch& batch, bool durable) {
  if (!durable) {
    for (const auto& r : batch.signals) signal_cache_.set_state(r, EntryState::Dirty);
    for (const auto& r : batch.prekeys) prekey_cache_.set_state(r, EntryState::Dirty);
  } else {
    for (const auto& r : batch.signals) {
      if (r.entry().value.empty())
        signal_cache_.remove(r);
      else
        signal_cache_.set_state(r, EntryState::Clean);
    }
    for (const auto& r : batch.prekeys) prekey_cache_.set_state(r, EntryState::Clean);
    db_writes_ += batch.count;
  }
  batch = FlushBatch{};
}

SessionResult<uint64_t> VeltoSessionEngine::flush_account(const std::string& account_id) {
  if (!accounts_.count(account_id)) return base::err(SessionError::account_not_found(account_id));
  FlushBatch batch;
  BASE_TRY(write_account(account_id, batch));
  const uint64_t count = batch.count;
  settle(batch, true);
  return count;
}

SessionResult<uint64_t> VeltoSessionEngine::flush_all() {
  std::vector<std::string> ids;
  ids.reserve(accounts_.size());
  for (const auto& [id, a] : accounts_) {
    (void)a;
    ids.push_back(id);
  }
  // Each account is its own transaction, but their commits share one sync
  // of the log: its entries are marked clean only once that sync (or a
  // checkpoint on the way) has made them durable. The first failure stops
  // the walk; what was written before it is still made durable.
  std::vector<FlushBatch> batches;
  SessionResult<void> failed;
  db_->begin_commit_group();
  for (const auto& id : ids) {
    FlushBatch b;
    failed = write_account(id, b);
    if (!failed.ok()) break;
    if (b.count != 0 || !b.signals.empty() || !b.prekeys.empty()) batches.push_back(std::move(b));
  }
  auto synced = db_->end_commit_group();
  uint64_t total = 0;
  for (auto& b : batches) {
    total += b.count;
    settle(b, synced.ok());
  }
  if (!failed.ok()) return base::err(std::move(failed).error());
  if (!synced.ok()) return base::err(db_err(std::move(synced).error()));
  return total;
}

SessionResult<uint64_t> VeltoSessionEngine::close() {
  BASE_ASSIGN_OR_RETURN(uint64_t n, flush_all());
  if (auto c = db_->checkpoint(); !c.ok()) return base::err(db_err(std::move(c).error()));
  return n;
}

SessionMetrics VeltoSessionEngine::metrics() const {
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
  m.db_reads = db_reads_;
  m.db_writes = db_writes_;
  return m;
}

}  // namespace session_engine
