#include "session/session_engine.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/wipe.h"
#include "crypto/aes_gcm.h"
#include "crypto/random.h"
#include "crypto/sha.h"
#include "session/session_engine_internal.h"
#include "session/session_schema.h"
#include "session/session_sql.h"

namespace session_engine {

namespace {

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

template <typename T>
bool account_is(const T& key, const std::string& account_id) {
  return std::get<0>(key) == account_id;
}

}  // namespace

CacheLimits cache_limits(const SessionStoreConfig& config) {
  const uint64_t n = std::max(config.max_cache_entries, kMinCacheEntries);
  const uint64_t b = std::max(config.max_cache_bytes, kMinCacheBudgetBytes);
  const uint64_t t = std::max(config.cache_ttl_ms, kMinCacheTtlMs);
  auto bytes = [](uint64_t v) { return size_t(std::max(v, kMinCacheBytes)); };
  CacheLimits l;
  l.entries = size_t(n);
  // A quarter and a half of a budget of at least two floors: with the floor
  // on each, the two never add up to more than the budget. The caches that
  // no operation fills get none of it.
  l.device_bytes = bytes(b / 4);
  l.signal_bytes = bytes(b / 2);
  l.identity_bytes = 0;
  l.prekey_bytes = 0;
  l.sender_key_bytes = 0;
  l.ttl = std::chrono::milliseconds(t);
  return l;
}

SessionEngine::SessionEngine(const CacheLimits& l, const CacheClock& clock)
    : device_cache_(l.entries, l.device_bytes, l.ttl, clock),
      signal_cache_(l.entries, l.signal_bytes, l.ttl, clock),
      identity_key_cache_(l.entries, l.identity_bytes, l.ttl, clock),
      prekey_cache_(l.entries, l.prekey_bytes, l.ttl, clock),
      sender_key_cache_(l.entries, l.sender_key_bytes, l.ttl, clock) {}

SessionEngine::~SessionEngine() {
  stop_backups();
  base::secure_wipe(master_key_.data(), master_key_.size());
}

SessionResult<std::unique_ptr<SessionEngine>> SessionEngine::open(
    db_engine::VeltoDBOptions options, std::string_view passphrase,
    const SessionStoreConfig& config, CacheClock clock, const KdfParameters& new_store_kdf) {
  BASE_TRY(check_kdf_parameters(new_store_kdf));
  std::unique_ptr<SessionEngine> engine(new SessionEngine(cache_limits(config), clock));

  // The passphrase is checked before open writes anything (the checkpoint
  // after a replay, the schema below): a wrong one must not seal records the
  // right one cannot read.
  std::optional<SessionError> refused;
  KeyState state = KeyState::NewStore;
  options.open_check = [&](db_engine::VeltoDB& db) -> db_engine::DbResult<void> {
    auto r = engine->resolve_keys(
        [&](std::string_view sql) { return db.execute_internal(sql, {}, false); }, passphrase);
    if (r.ok()) {
      state = *r;
      return {};
    }
    refused = std::move(r).error();
    if (const db_engine::DbError* e = refused->db_error()) return base::err(*e);
    return base::err(db_engine::DbError::encryption(refused->to_string()));
  };
  auto opened = db_engine::VeltoDB::open(std::move(options));
  if (!opened.ok()) {
    if (refused) return base::err(std::move(*refused));
    return base::err(db_err(std::move(opened).error()));
  }
  auto backend = std::make_unique<VeltoBackend>(std::move(opened).value());
  engine->velto_ = &backend->db();
  engine->store_ = std::move(backend);

  // On any failure below `engine` goes out of scope, closing the database.
  BASE_TRY(engine->settle_keys(state, passphrase, new_store_kdf));
  if (auto m = engine->store_->run_schema(); !m.ok())
    return base::err(db_err(std::move(m).error()));
  BASE_TRY(engine->load_accounts());
  return engine;
}

SessionResult<std::unique_ptr<SessionEngine>> SessionEngine::open_on(
    std::unique_ptr<StoreBackend> backend, std::string_view passphrase,
    const SessionStoreConfig& config, CacheClock clock, const KdfParameters& new_store_kdf) {
  BASE_TRY(check_kdf_parameters(new_store_kdf));
  std::unique_ptr<SessionEngine> engine(new SessionEngine(cache_limits(config), clock));
  engine->store_ = std::move(backend);
  StoreBackend& store = *engine->store_;
  BASE_ASSIGN_OR_RETURN(
      KeyState state,
      engine->resolve_keys([&](std::string_view sql) { return store.read(sql, {}); }, passphrase));
  BASE_TRY(engine->settle_keys(state, passphrase, new_store_kdf));
  if (auto m = store.run_schema(); !m.ok()) return base::err(db_err(std::move(m).error()));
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

// The accounts rows of a query, by id (rows of other kinds left out).
std::map<std::string, AccountMetadata> accounts_of(const db_engine::QueryResult& r) {
  std::map<std::string, AccountMetadata> out;
  for (const auto& row : r.rows)
    if (std::optional<AccountMetadata> a = account_of(row)) out.insert_or_assign(a->id, *a);
  return out;
}

}  // namespace

SessionResult<void> SessionEngine::load_accounts() {
  auto rows = store_->read(sql::kSelectAccounts, {});
  if (!rows.ok()) return base::err(db_err(std::move(rows).error()));
  for (auto& [id, a] : accounts_of(*rows)) accounts_.insert_or_assign(id, std::move(a));
  db_reads_ = 1;
  db_writes_ = 0;
  return {};
}

SessionResult<bool> SessionEngine::load_account(const std::string& account_id) {
  if (has_account(account_id)) return true;
  if (!store_->others_create_accounts()) return false;
  auto rows = store_->read(sql::select_account(), {Value::Text(account_id)});
  if (!rows.ok()) return base::err(db_err(std::move(rows).error()));
  if (rows->rows.empty()) return false;
  std::optional<AccountMetadata> a = account_of(rows->rows.front());
  if (!a) return false;
  auto lock = cache_mu_.lock();
  accounts_.insert_or_assign(account_id, std::move(*a));
  return true;
}

SessionResult<void> SessionEngine::claim(const std::string& account_id) {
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

// Sealed records of each kind, with the account and purpose they are sealed
// for: the first rows of their table (a table not created yet has none). A
// store of the earlier format seals without associated data, so the place
// is not read.
struct SealedProbe {
  std::string_view sql;
  std::string_view purpose;
};
constexpr SealedProbe kSealedProbes[] = {
    {sql::kProbeSealed[0], kPurposeDeviceNoise},
    {sql::kProbeSealed[1], kPurposeDeviceIdentity},
    {sql::kProbeSealed[2], kPurposeSignal},
    {sql::kProbeSealed[3], kPurposePrekey},
};
static_assert(kProbeRecordsPerTable == 16, "the LIMIT of the probe statements");

// The shortest sealed record: a nonce and a tag around an empty plaintext.
constexpr size_t kMinSealedBytes = 12 + 16;

}  // namespace

db_engine::DbResult<SessionEngine::Probe> SessionEngine::probe_passphrase(const Read& read) const {
  Probe p;
  for (const SealedProbe& sp : kSealedProbes) {
    auto rows = read(sp.sql);
    if (!rows.ok()) {
      if (rows.error().kind() == db_engine::DbError::Kind::NotFound) continue;  // no such table yet
      return base::err(std::move(rows).error());
    }
    for (const auto& row : rows->rows) {
      if (row.size() != 2 || row[0].kind() != db_engine::ValueKind::Text ||
          row[1].kind() != db_engine::ValueKind::Blob)
        continue;
      // Too short to have been sealed: damage, which says nothing of the key.
      if (row[1].as_blob().size() < kMinSealedBytes) continue;
      p.any = true;
      // One record that opens shows the key is right; a record that fails
      // may be damaged on its own, so the others are tried before refusing.
      if (open_sealed(row[0].as_text(), sp.purpose, "", row[1].as_blob()).ok()) return p;
    }
  }
  p.refused = p.any;
  return p;
}

SessionResult<SessionEngine::KeyState> SessionEngine::resolve_keys(const Read& read,
                                                                   std::string_view passphrase) {
  auto keys = read(sql::kSelectKeys);
  std::optional<StoreKeyRow> row;
  if (keys.ok()) {
    BASE_ASSIGN_OR_RETURN(row, key_row_of(*keys));
  } else if (keys.error().kind() != db_engine::DbError::Kind::NotFound) {
    return base::err(db_err(std::move(keys).error()));
  }
  if (row) {
    BASE_ASSIGN_OR_RETURN(master_key_, derive_master_key(passphrase, &*row));
    bound_ = row->format == KeyFormat::Salted;
    if (!key_check_opens(*row, master_key_)) return base::err(SessionError::wrong_passphrase());
    return KeyState::Checked;
  }
  master_key_ = earlier_master_key(passphrase);
  bound_ = false;
  auto probe = probe_passphrase(read);
  if (!probe.ok()) return base::err(db_err(std::move(probe).error()));
  if (probe->refused) return base::err(SessionError::wrong_passphrase());
  if (probe->any) return KeyState::Probed;
  // No key row and no sealed record: a store of the earlier format has its
  // tables (the schema runs at every open); a new one has none yet.
  auto tables = read(sql::kProbeAccountsTable);
  if (tables.ok()) return KeyState::EarlierUnchecked;
  if (tables.error().kind() == db_engine::DbError::Kind::NotFound) return KeyState::NewStore;
  return base::err(db_err(std::move(tables).error()));
}

SessionResult<void> SessionEngine::settle_keys(KeyState state, std::string_view passphrase,
                                               const KdfParameters& kdf) {
  if (state == KeyState::Checked || state == KeyState::Probed) return {};
  // A new store gets its salt and parameters; an earlier one only a check
  // of its own derivation, so that its records and their format stay as
  // they are. The row goes in before the schema: a crash in between leaves
  // a store whose next open finds the row (a new store without its row
  // would open as one of the earlier format).
  const KeyFormat format = state == KeyState::NewStore ? KeyFormat::Salted : KeyFormat::Earlier;
  MasterKey master{};
  BASE_ASSIGN_OR_RETURN(StoreKeyRow row, make_key_row(passphrase, format, kdf, master));
  auto written = in_transaction([&]() -> SessionResult<void> {
    if (auto c = store_->create_key_table(); !c.ok())
      return base::err(db_err(std::move(c).error()));
    auto i = store_->write(sql::kInsertKeys, key_row_params(row, now_ms()));
    if (!i.ok()) return base::err(db_err(std::move(i).error()));
    return {};
  });
  if (written.ok()) {
    master_key_ = master;
    bound_ = format == KeyFormat::Salted;
    base::secure_wipe(master.data(), master.size());
    return {};
  }
  base::secure_wipe(master.data(), master.size());
  // Another handle wrote its row first (a shared store): that row decides.
  const db_engine::DbError* e = written.error().db_error();
  if (!e || e->kind() != db_engine::DbError::Kind::ConstraintViolation) return written;
  BASE_ASSIGN_OR_RETURN(
      KeyState again,
      resolve_keys([&](std::string_view sql) { return store_->read(sql, {}); }, passphrase));
  if (again != KeyState::Checked) return written;
  return {};
}

AccountKey SessionEngine::derive_account_key(std::string_view account_id,
                                             std::string_view purpose) const {
  return account_key(master_key_, account_id, purpose);
}

void SessionEngine::ad_for(std::string_view purpose, std::string_view account_id,
                           std::string_view place, base::Bytes& out) const {
  if (bound_)
    record_ad(purpose, account_id, place, out);
  else
    out.clear();
}

SessionResult<base::Bytes> SessionEngine::seal(std::string_view account_id,
                                               std::string_view purpose, std::string_view place,
                                               base::ByteView plaintext) const {
  AccountKey key = derive_account_key(account_id, purpose);
  base::Bytes ad;
  ad_for(purpose, account_id, place, ad);
  auto out = seal_with(key, ad, plaintext);
  base::secure_wipe(key.data(), key.size());
  return out;
}

SessionResult<base::Bytes> SessionEngine::seal_with(const AccountKey& key, base::ByteView ad,
                                                    base::ByteView plaintext) const {
  base::Bytes out(kNonceBytes);
  out.reserve(kNonceBytes + plaintext.size() + kTagBytes);
  nonces_.fill(std::span<uint8_t>(out.data(), kNonceBytes));
  // The nonce is copied out first: appending may move the vector.
  std::array<uint8_t, kNonceBytes> nonce;
  std::copy_n(out.begin(), kNonceBytes, nonce.begin());
  auto ct = crypto::aes_gcm_encrypt_append(key, nonce, plaintext, ad, out);
  if (!ct.ok()) return base::err(SessionError::serialization(std::move(ct).error()));
  return out;
}

SessionResult<void> SessionEngine::seal_into(crypto::AesGcmKeyed& sealer, base::ByteView ad,
                                             base::ByteView plaintext, base::Bytes& out) {
  out.resize(kNonceBytes + plaintext.size() + kTagBytes);
  nonces_.fill(std::span<uint8_t>(out.data(), kNonceBytes));
  auto ct = sealer.encrypt_into(crypto::Nonce12View(out.data(), kNonceBytes), plaintext, ad,
                                out.data() + kNonceBytes);
  if (!ct.ok()) return base::err(SessionError::serialization(std::move(ct).error()));
  return {};
}

SessionResult<std::unique_ptr<crypto::AesGcmKeyed>> SessionEngine::keyed_for(
    std::string_view account_id, std::string_view purpose) const {
  AccountKey key = derive_account_key(account_id, purpose);
  auto k = crypto::AesGcmKeyed::create(key);
  base::secure_wipe(key.data(), key.size());
  if (!k.ok()) return base::err(SessionError::serialization(std::move(k).error()));
  return std::move(k).value();
}

SessionResult<base::Bytes> SessionEngine::open_sealed(std::string_view account_id,
                                                      std::string_view purpose,
                                                      std::string_view place,
                                                      base::ByteView sealed) const {
  if (sealed.size() < kNonceBytes)
    return base::err(SessionError::serialization("Sealed record too short"));
  AccountKey key = derive_account_key(account_id, purpose);
  base::Bytes ad;
  ad_for(purpose, account_id, place, ad);
  auto pt = crypto::aes_gcm_decrypt(key, crypto::Nonce12View(sealed.data(), kNonceBytes),
                                    sealed.subspan(kNonceBytes), ad);
  base::secure_wipe(key.data(), key.size());
  if (!pt.ok()) return base::err(SessionError::access_denied(std::move(pt).error()));
  return std::move(pt).value();
}

// ---- accounts and devices ----

SessionResult<AccountMetadata> SessionEngine::create_session(
    const std::string& account_id, const std::string& account_identifier) {
  auto db_lock = db_mu_.lock_spell();
  BASE_TRY(claim(account_id));
  const int64_t now = now_ms();
  const std::vector<Value> row{Value::Text(account_id), Value::Text(account_identifier),
                               Value::Text("created"), Value::BigInt(now), Value::BigInt(now)};
  // Written only while the claim stands, as every write of an account.
  BASE_TRY(in_transaction([&]() -> SessionResult<void> {
    if (auto f = store_->fence(account_id); !f.ok()) return base::err(db_err(std::move(f).error()));
    auto r = store_->write(sql::kInsertAccount, row);
    if (!r.ok()) return base::err(db_err(std::move(r).error()));
    return {};
  }));
  ++db_writes_;
  AccountMetadata a{account_id, account_identifier, "created", now, now};
  auto cache_lock = cache_mu_.lock();
  accounts_.insert_or_assign(account_id, a);
  return a;
}

SessionResult<std::vector<AccountMetadata>> SessionEngine::list_accounts() {
  if (store_->others_create_accounts()) {
    // Other handles create and destroy accounts: the listing is the
    // database's, and the accounts it names become known here.
    auto db_lock = db_mu_.lock();
    auto rows = store_->read(sql::kSelectAccounts, {});
    if (!rows.ok()) return base::err(db_err(std::move(rows).error()));
    std::map<std::string, AccountMetadata> listed = accounts_of(*rows);
    auto lock = cache_mu_.lock();
    std::vector<AccountMetadata> out;
    out.reserve(listed.size());
    for (auto& [id, a] : listed) {
      accounts_.insert_or_assign(id, a);
      out.push_back(std::move(a));
    }
    return out;
  }
  auto lock = cache_mu_.lock();
  std::vector<AccountMetadata> out;
  out.reserve(accounts_.size());
  for (const auto& [id, a] : accounts_) {
    (void)id;
    out.push_back(a);
  }
  return out;
}

SessionResult<void> SessionEngine::save_device_state(const std::string& account_id,
                                                     const std::string& device_id,
                                                     int32_t registration_id,
                                                     base::ByteView noise_private_key,
                                                     base::ByteView identity_private_key) {
  auto db_lock = db_mu_.lock_spell();
  BASE_ASSIGN_OR_RETURN(bool known, load_account(account_id));
  if (!known) return base::err(SessionError::account_not_found(account_id));
  BASE_TRY(claim(account_id));
  BASE_ASSIGN_OR_RETURN(base::Bytes sealed_noise,
                        seal(account_id, kPurposeDeviceNoise, device_id, noise_private_key));
  BASE_ASSIGN_OR_RETURN(base::Bytes sealed_identity,
                        seal(account_id, kPurposeDeviceIdentity, device_id, identity_private_key));
  const int64_t now = now_ms();
  BASE_TRY(in_transaction([&]() -> SessionResult<void> {
    if (auto f = store_->fence(account_id); !f.ok()) return base::err(db_err(std::move(f).error()));
    auto d = store_->write(sql::kDeleteDevice, {Value::Text(account_id)});
    if (!d.ok()) return base::err(db_err(std::move(d).error()));
    auto i = store_->write(sql::kInsertDevice,
                           {Value::Text(account_id), Value::Text(device_id),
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

SessionResult<void> SessionEngine::destroy_session(const std::string& account_id) {
  auto db_lock = db_mu_.lock_spell();
  BASE_ASSIGN_OR_RETURN(bool known, load_account(account_id));
  if (!known) return base::err(SessionError::account_not_found(account_id));
  BASE_TRY(claim(account_id));
  BASE_TRY(in_transaction([&]() -> SessionResult<void> {
    if (auto f = store_->fence(account_id); !f.ok()) return base::err(db_err(std::move(f).error()));
    for (const std::string& stmt : sql::destroy_account_rows()) {
      auto d = store_->write(stmt, {Value::Text(account_id)});
      if (!d.ok()) return base::err(db_err(std::move(d).error()));
    }
    auto a = store_->write(sql::kDeleteAccount, {Value::Text(account_id)});
    if (!a.ok()) return base::err(db_err(std::move(a).error()));
    return {};
  }));
  // The account is gone: so is this handle's claim on it.
  store_->release(account_id);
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

SessionResult<void> SessionEngine::put_signal_session(const std::string& account_id,
                                                      const std::string& peer_id,
                                                      base::ByteView record) {
  if (!store_->owns(account_id)) {
    // The first write of an account another handle may hold claims it: one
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

SessionResult<std::optional<base::Bytes>> SessionEngine::get_signal_session(
    const std::string& account_id, const std::string& peer_id) {
  if (auto hit = lookup_signal_session(account_id, peer_id)) return std::move(*hit);
  return read_signal_session(account_id, peer_id);
}

std::optional<SessionResult<std::optional<base::Bytes>>> SessionEngine::lookup_signal_session(
    const std::string& account_id, const std::string& peer_id) {
  using Found = SessionResult<std::optional<base::Bytes>>;
  SignalKey key{account_id, peer_id};
  // An account another handle may be writing is read from the database.
  const bool cached = caches(account_id);
  auto lock = cache_mu_.lock();
  if (!accounts_.count(account_id)) {
    if (!store_->others_create_accounts())
      return Found(base::err(SessionError::account_not_found(account_id)));
  } else if (cached) {
    if (const base::Bytes* v = signal_cache_.get(key)) return Found(std::optional<base::Bytes>(*v));
    // The record read next goes into the cache, which will evict its least
    // recently used clean entry for it: that entry's memory starts loading
    // now, during the read.
    signal_cache_.prefetch_victim();
  } else if (const auto* e = signal_cache_.entry(key); e && e->state != EntryState::Clean) {
    // A record this handle put and has not written yet (its claim lost
    // with the connection) is newer than the table's.
    return Found(std::optional<base::Bytes>(e->value));
  }
  return std::nullopt;
}

SessionResult<std::optional<base::Bytes>> SessionEngine::read_signal_session(
    const std::string& account_id, const std::string& peer_id) {
  SignalKey key{account_id, peer_id};
  const bool cached = caches(account_id);
  // Cold read. Under the database lock the table holds the latest record of
  // a key that is not cached: a record put since the miss is cached (and
  // kept), and a flush settles its records before it lets the lock go.
  auto db_lock = db_mu_.lock();
  // An account not known here may be one another handle created since.
  BASE_ASSIGN_OR_RETURN(bool known, load_account(account_id));
  if (!known) return base::err(SessionError::account_not_found(account_id));
  ++db_reads_;
  BASE_ASSIGN_OR_RETURN(auto read, read_signal(account_id, peer_id));
  if (!read) return std::optional<base::Bytes>();
  auto& [plain, version] = *read;
  auto cache_lock = cache_mu_.lock();
  // A put that landed meanwhile wins: its entry is newer than the row read
  // here (or, already flushed, the same), so it is left alone.
  if (cached && accounts_.count(account_id) && !signal_cache_.entry(key))
    signal_cache_.insert(std::move(key), plain, plain.size(), EntryState::Clean, version);
  return std::optional<base::Bytes>(std::move(plain));
}

SessionResult<std::optional<std::pair<base::Bytes, uint64_t>>> SessionEngine::read_signal(
    const std::string& account_id, const std::string& peer_id) {
  using Read = std::optional<std::pair<base::Bytes, uint64_t>>;
  // A row whose columns are not a Blob and an integer reads as no record.
  auto take = [&](const Value& sealed, const Value& version) -> SessionResult<Read> {
    if (sealed.kind() != db_engine::ValueKind::Blob || !version.is_integer_kind()) return Read();
    BASE_ASSIGN_OR_RETURN(base::Bytes plain, open_signal(account_id, peer_id, sealed.as_blob()));
    return Read(std::in_place, std::move(plain), static_cast<uint64_t>(*version.integer_value()));
  };
  if (store_->key_reads()) {
    // By key, unsealed straight from the row's blob.
    const Value key[] = {Value::Text(account_id), Value::Text(peer_id)};
    SessionResult<Read> out = Read();
    auto found = store_->read_by_key(sql::kSignalTable, key, [&](std::span<const Value> row) {
      if (row.size() > sql::kSignalVersionColumn)
        out = take(row[sql::kSignalSealedColumn], row[sql::kSignalVersionColumn]);
    });
    if (!found.ok()) return base::err(db_err(std::move(found).error()));
    return out;
  }
  auto r = store_->read(sql::kSelectSignal, {Value::Text(account_id), Value::Text(peer_id)});
  if (!r.ok()) return base::err(db_err(std::move(r).error()));
  if (r->rows.empty() || r->rows.front().size() < 2) return Read();
  return take(r->rows.front()[0], r->rows.front()[1]);
}

SessionResult<base::Bytes> SessionEngine::open_signal(const std::string& account_id,
                                                      const std::string& peer_id,
                                                      base::ByteView sealed) {
  if (sealed.size() < kNonceBytes)
    return base::err(SessionError::serialization("Sealed record too short"));
  auto it = signal_openers_.find(account_id);
  if (it == signal_openers_.end()) {
    BASE_ASSIGN_OR_RETURN(auto k, keyed_for(account_id, kPurposeSignal));
    it = signal_openers_.emplace(account_id, std::move(k)).first;
  }
  // The row's blob is seldom in the processor's caches: all of it starts
  // loading now, while the key and the output are set up.
  base::prefetch_range(sealed.data(), sealed.size());
  base::ByteView body = sealed.subspan(kNonceBytes);
  if (body.size() < kTagBytes)
    return base::err(SessionError::access_denied(crypto::kGcmAuthFailure));
  base::Bytes plain(body.size() - kTagBytes);
  base::Bytes ad;
  ad_for(kPurposeSignal, account_id, peer_id, ad);
  auto pt = it->second->decrypt_into(crypto::Nonce12View(sealed.data(), kNonceBytes), body, ad,
                                     plain.data());
  if (!pt.ok()) return base::err(SessionError::access_denied(std::move(pt).error()));
  return plain;
}

SessionMetrics SessionEngine::metrics() const {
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
  m.round_trips = store_->round_trips();
  return m;
}

}  // namespace session_engine
