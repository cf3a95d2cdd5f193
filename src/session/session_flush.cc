// The engine's flush: taking dirty entries out of the caches, writing each
// account in a transaction of its own, and settling the entries once the
// writes are durable (or marking them dirty again).
#include <algorithm>
#include <utility>

#include "session/session_engine.h"
#include "session/session_engine_internal.h"
#include "session/session_sql.h"

namespace session_engine {

uint64_t FlushBatch::size() const {
  uint64_t n = 0;
  for (const auto& a : accounts_)
    n +=
        a.signals.size() + a.prekeys.size() + a.signal_take.unclaimed() + a.prekey_take.unclaimed();
  return n;
}

bool SessionEngine::has_account(const std::string& account_id) const {
  auto lock = cache_mu_.lock();
  return accounts_.count(account_id) != 0;
}

namespace {

// Entries claimed per hold of the cache lock when a batch is claimed.
constexpr size_t kClaimSpell = 2048;

// Claims a take into `out` (the cache lock held by `lock`, handed to
// waiting callers between spells).
template <typename Cache, typename Take, typename Out>
void claim_take(HandoffMutex& mu, std::unique_lock<std::mutex>& lock, Cache& cache, Take& take,
                Out& out) {
  out.reserve(out.size() + take.unclaimed());
  while (!cache.claim(take, kClaimSpell, [&](const auto& ref, uint64_t version) {
    out.push_back({ref, version});
  }))
    mu.hand_off(lock);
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

SessionResult<FlushBatch> SessionEngine::take_account_flush(const std::string& account_id) {
  auto lock = cache_mu_.lock();
  FlushBatch b;
  if (!accounts_.count(account_id)) {
    if (!store_->others_create_accounts())
      return base::err(SessionError::account_not_found(account_id));
    // On a shared store the account may be one another handle created since
    // the open: the write step looks for it in the database (this handle
    // has nothing of it to write).
    b.lookup_ = account_id;
    return b;
  }
  FlushBatch::Account a{account_id,
                        {},
                        {},
                        signal_cache_.take_dirty_group_later(account_id),
                        prekey_cache_.take_dirty_group_later(account_id)};
  if (a.signal_take || a.prekey_take) b.accounts_.push_back(std::move(a));
  return b;
}

FlushBatch SessionEngine::take_all_flush() {
  auto lock = cache_mu_.lock();
  FlushBatch b;
  b.all_ = true;
  b.accounts_.reserve(accounts_.size());
  for (const auto& [id, meta] : accounts_) {
    (void)meta;
    FlushBatch::Account a{id,
                          {},
                          {},
                          signal_cache_.take_dirty_group_later(id),
                          prekey_cache_.take_dirty_group_later(id)};
    if (a.signal_take || a.prekey_take) b.accounts_.push_back(std::move(a));
  }
  return b;
}

SessionResult<uint64_t> SessionEngine::flush_account(const std::string& account_id) {
  BASE_ASSIGN_OR_RETURN(FlushBatch b, take_account_flush(account_id));
  return write_flush(std::move(b));
}

SessionResult<uint64_t> SessionEngine::flush_all() {
  return write_flush(take_all_flush());
}

void SessionEngine::claim_batch(FlushBatch& batch) {
  auto lock = cache_mu_.lock_spell();
  for (auto& a : batch.accounts_) {
    claim_take(cache_mu_, lock, signal_cache_, a.signal_take, a.signals);
    claim_take(cache_mu_, lock, prekey_cache_, a.prekey_take, a.prekeys);
  }
}

SessionResult<uint64_t> SessionEngine::write_flush(FlushBatch batch) {
  claim_batch(batch);
  // A C++ exception on the way (an allocation that failed) leaves no open
  // transaction behind (in_transaction rolls it back) and puts every entry
  // of the batch back to Dirty before it goes on, so the store stays usable
  // and nothing it took is lost.
  bool grouped = false;
  try {
    return write_claimed(batch, grouped);
  } catch (...) {
    if (grouped) (void)store_->end_commit_group();
    for (const auto& a : batch.accounts_) settle_account(a, false);
    throw;
  }
}

SessionResult<uint64_t> SessionEngine::write_claimed(const FlushBatch& batch, bool& grouped) {
  // Cold reads get the database lock between two spells of a transaction
  // and between two accounts, so they wait for one spell's writes at most.
  // A read in the middle of a transaction is of a key no batch in flight
  // holds (those are cached until settled), whose row the transaction
  // leaves alone.
  auto db_lock = db_mu_.lock_spell();
  const auto& accounts = batch.accounts_;
  if (!batch.lookup_.empty()) {
    BASE_ASSIGN_OR_RETURN(bool known, load_account(batch.lookup_));
    if (!known) return base::err(SessionError::account_not_found(batch.lookup_));
    return uint64_t(0);
  }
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
  grouped = true;
  for (const auto& a : accounts) {
    db_mu_.hand_off(db_lock);
    failed = write_account(a, db_lock);
    if (!failed.ok()) break;
    counts.push_back(*failed);
  }
  auto synced = store_->end_commit_group();
  grouped = false;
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

SessionResult<uint64_t> SessionEngine::close() {
  stop_backups();
  BASE_ASSIGN_OR_RETURN(uint64_t n, flush_all());
  auto db_lock = db_mu_.lock_spell();
  if (auto c = store_->checkpoint(); !c.ok()) return base::err(db_err(std::move(c).error()));
  return n;
}

void SessionEngine::restore_flush(FlushBatch batch) {
  claim_batch(batch);
  for (const auto& a : batch.accounts_) settle_account(a, false);
}

SessionResult<uint64_t> SessionEngine::write_account(const FlushBatch::Account& a,
                                                     std::unique_lock<std::mutex>& db_lock) {
  const std::string& account_id = a.id;
  // Claimed by the put; claimed again after a lost connection.
  BASE_TRY(claim(account_id));
  FlushWrite w{a,
               now_ms(),
               db_lock,
               std::vector<base::Bytes>(kSpell),
               std::vector<uint64_t>(kSpell),
               base::Bytes()};
  // Every record of the flush belongs to this account: each purpose's key is
  // derived and set up once (the contexts wipe it when the flush ends).
  std::unique_ptr<crypto::AesGcmKeyed> signal_sealer, prekey_sealer;
  if (!a.signals.empty()) {
    BASE_ASSIGN_OR_RETURN(signal_sealer, keyed_for(account_id, kPurposeSignal));
  }
  if (!a.prekeys.empty()) {
    BASE_ASSIGN_OR_RETURN(prekey_sealer, keyed_for(account_id, kPurposePrekey));
  }
  uint64_t count = 0;
  BASE_TRY(in_transaction([&]() -> SessionResult<void> {
    // Commits only while this handle's claim stands (a shared store checks
    // it in this transaction).
    if (auto f = store_->fence(account_id); !f.ok()) return base::err(db_err(std::move(f).error()));
    if (signal_sealer) {
      BASE_ASSIGN_OR_RETURN(uint64_t n, write_signals(w, *signal_sealer));
      count += n;
    }
    if (prekey_sealer) {
      BASE_ASSIGN_OR_RETURN(uint64_t n, write_prekeys(w, *prekey_sealer));
      count += n;
    }
    return {};
  }));
  return count;
}

// One parameter list per statement, refilled for each record: the account
// is the same throughout and the texts and sealed blobs reuse their
// buffers. Keys are read through the handles (a key never changes while its
// entry lives); values are copied out a spell at a time, since a put may
// replace them meanwhile.
SessionResult<uint64_t> SessionEngine::write_signals(FlushWrite& w, crypto::AesGcmKeyed& sealer) {
  const auto& signals = w.account.signals;
  std::vector<Value> del{Value::Text(w.account.id), Value::Text(std::string())};
  std::vector<Value> ins{Value::Text(w.account.id), Value::Text(std::string()),
                         Value::Blob(base::Bytes()), Value::Integer(0), Value::BigInt(w.now)};
  // A backend that writes in bulk takes the sealed rows instead of a DELETE
  // and an INSERT per record.
  const bool bulk = store_->bulk_writes();
  for (size_t from = 0; from < signals.size(); from += kSpell) {
    const size_t n = std::min(kSpell, signals.size() - from);
    if (from > 0) db_mu_.hand_off(w.db_lock);
    copy_spell(cache_mu_, signals, from, n, w.values, w.versions);
    for (size_t j = 0; j < n; ++j) {
      const std::string& peer = std::get<1>(signals[from + j].ref.key());
      const int32_t version = static_cast<int32_t>(static_cast<uint32_t>(w.versions[j]));
      if (bulk) {
        base::Bytes& sealed = blob_of(ins[2].storage());
        if (w.values[j].empty())
          sealed.clear();  // a removed record
        else {
          ad_for(kPurposeSignal, w.account.id, peer, w.ad);
          BASE_TRY(seal_into(sealer, w.ad, w.values[j], sealed));
        }
        auto b = store_->bulk_signal(w.account.id, peer, sealed, version, w.now);
        if (!b.ok()) return base::err(db_err(std::move(b).error()));
        continue;
      }
      text_of(del[1].storage()).assign(peer);
      auto d = store_->write(sql::kDeleteSignal, del);
      if (!d.ok()) return base::err(db_err(std::move(d).error()));
      if (w.values[j].empty()) continue;  // a removed record: its delete is all
      text_of(ins[1].storage()).assign(peer);
      ad_for(kPurposeSignal, w.account.id, peer, w.ad);
      BASE_TRY(seal_into(sealer, w.ad, w.values[j], blob_of(ins[2].storage())));
      ins[3] = Value::Integer(version);
      auto i = store_->write(sql::kInsertSignal, ins);
      if (!i.ok()) return base::err(db_err(std::move(i).error()));
    }
  }
  return uint64_t(signals.size());
}

SessionResult<uint64_t> SessionEngine::write_prekeys(FlushWrite& w, crypto::AesGcmKeyed& sealer) {
  const auto& prekeys = w.account.prekeys;
  std::vector<Value> del{Value::Text(w.account.id), Value::Integer(0)};
  std::vector<Value> ins{Value::Text(w.account.id), Value::Integer(0), Value::Blob(base::Bytes()),
                         Value::Boolean(true), Value::BigInt(w.now)};
  const bool bulk = store_->bulk_writes();
  for (size_t from = 0; from < prekeys.size(); from += kSpell) {
    const size_t n = std::min(kSpell, prekeys.size() - from);
    db_mu_.hand_off(w.db_lock);
    copy_spell(cache_mu_, prekeys, from, n, w.values, w.versions);
    for (size_t j = 0; j < n; ++j) {
      const int32_t key_id = std::get<1>(prekeys[from + j].ref.key());
      ad_for(kPurposePrekey, w.account.id, std::to_string(key_id), w.ad);
      BASE_TRY(seal_into(sealer, w.ad, w.values[j], blob_of(ins[2].storage())));
      if (bulk) {
        auto b = store_->bulk_prekey(w.account.id, key_id, blob_of(ins[2].storage()), w.now);
        if (!b.ok()) return base::err(db_err(std::move(b).error()));
        continue;
      }
      del[1] = Value::Integer(key_id);
      auto d = store_->write(sql::kDeletePrekey, del);
      if (!d.ok()) return base::err(db_err(std::move(d).error()));
      ins[1] = Value::Integer(key_id);
      auto i = store_->write(sql::kInsertPrekey, ins);
      if (!i.ok()) return base::err(db_err(std::move(i).error()));
    }
  }
  return uint64_t(prekeys.size());
}

void SessionEngine::settle_account(const FlushBatch::Account& a, bool written) {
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

}  // namespace session_engine
