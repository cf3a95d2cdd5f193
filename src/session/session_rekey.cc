// Rekeying: a store's passphrase changed, and a store of the earlier format
// brought to the salted one. Every sealed record is opened under the
// current keys and sealed again under the new ones, bound to its place, and
// the new key row replaces the old, all in one transaction: a crash before
// its commit is durable leaves the store as it was, after it the store as
// rekeyed, so it always opens with exactly one of the two passphrases.
#include <string>
#include <utility>

#include "base/wipe.h"
#include "session/session_engine.h"
#include "session/session_engine_internal.h"
#include "session/session_sql.h"

namespace session_engine {

namespace {

// One sealed column of a table: how its rows are read, where the place and
// the sealed bytes sit in them, and how one row's bytes are replaced.
struct SealedColumn {
  std::string_view select;  // account_id, place, sealed
  std::string_view update;  // $1 account_id, $2 place column, $3 sealed
  std::string_view purpose;
  bool integer_place;  // the place column is an INTEGER (prekey id)
};
constexpr SealedColumn kSealedColumns[] = {
    {"SELECT account_id, device_id, encrypted_noise_key FROM device_state",
     "UPDATE device_state SET encrypted_noise_key = $3 WHERE account_id = $1 AND device_id = $2",
     kPurposeDeviceNoise, false},
    {"SELECT account_id, device_id, encrypted_identity_key FROM device_state",
     "UPDATE device_state SET encrypted_identity_key = $3 WHERE account_id = $1 AND device_id = $2",
     kPurposeDeviceIdentity, false},
    {"SELECT account_id, peer_id, encrypted_session FROM signal_sessions",
     "UPDATE signal_sessions SET encrypted_session = $3 WHERE account_id = $1 AND peer_id = $2",
     kPurposeSignal, false},
    {"SELECT account_id, key_id, encrypted_key FROM prekeys",
     "UPDATE prekeys SET encrypted_key = $3 WHERE account_id = $1 AND key_id = $2", kPurposePrekey,
     true},
};

SessionError unreadable(std::string_view table, const std::string& account_id) {
  return SessionError::access_denied("a record of account " + account_id + " in " +
                                     std::string(table) +
                                     " does not open under the current passphrase (damaged?)");
}

}  // namespace

SessionResult<RekeyReport> SessionEngine::rekey(db_engine::VeltoDBOptions options,
                                                std::string_view current, std::string_view next,
                                                std::optional<KdfParameters> kdf) {
  if (kdf) BASE_TRY(check_kdf_parameters(*kdf));
  std::unique_ptr<SessionEngine> engine(new SessionEngine(cache_limits({}), &base::mono_now));
  std::optional<SessionError> refused;
  const std::string path = options.path;
  options.open_check = [&](db_engine::VeltoDB& db) -> db_engine::DbResult<void> {
    auto r = engine->resolve_keys(
        [&](std::string_view sql) { return db.execute_internal(sql, {}, false); }, current);
    if (r.ok() && *r == KeyState::NewStore)
      r = base::err(
          SessionError::database(db_engine::DbError::not_found("No session store at " + path)));
    if (r.ok()) return {};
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
  BASE_ASSIGN_OR_RETURN(RekeyReport report, engine->rewrite_keys(next, kdf));
  // The commit made the rekey durable; the checkpoint only keeps the next
  // open from replaying every record from the log (which that open does,
  // and checkpoints, when this one fails).
  (void)engine->store_->checkpoint();
  return report;
}

SessionResult<RekeyReport> SessionEngine::rekey_on(std::unique_ptr<StoreBackend> backend,
                                                   std::string_view current, std::string_view next,
                                                   std::optional<KdfParameters> kdf) {
  if (kdf) BASE_TRY(check_kdf_parameters(*kdf));
  std::unique_ptr<SessionEngine> engine(new SessionEngine(cache_limits({}), &base::mono_now));
  engine->store_ = std::move(backend);
  StoreBackend& store = *engine->store_;
  BASE_ASSIGN_OR_RETURN(
      KeyState state,
      engine->resolve_keys([&](std::string_view sql) { return store.read(sql, {}); }, current));
  if (state == KeyState::NewStore)
    return base::err(
        SessionError::database(db_engine::DbError::not_found("No session store on this server")));
  // Every account is taken for this handle until the rekey ends: one that
  // another handle holds refuses it (its records would be sealed under the
  // old key after the rekey).
  auto ids = store.read(sql::kSelectAccountIds, {});
  if (!ids.ok()) return base::err(db_err(std::move(ids).error()));
  for (const auto& row : ids->rows) {
    if (row.empty() || row[0].kind() != db_engine::ValueKind::Text) continue;
    bool newly = false;
    if (auto c = store.claim(row[0].as_text(), newly); !c.ok())
      return base::err(db_err(std::move(c).error()));
  }
  return engine->rewrite_keys(next, kdf);
}

SessionResult<RekeyReport> SessionEngine::rewrite_keys(std::string_view next,
                                                       std::optional<KdfParameters> kdf) {
  RekeyReport report;
  // The current format and parameters, read again (resolve_keys checked them).
  auto keys = store_->read(sql::kSelectKeys, {});
  std::optional<StoreKeyRow> old_row;
  if (keys.ok()) {
    BASE_ASSIGN_OR_RETURN(old_row, key_row_of(*keys));
  }
  report.from = old_row ? old_row->format : KeyFormat::Earlier;
  if (!kdf) kdf = old_row && old_row->format == KeyFormat::Salted ? old_row->kdf : KdfParameters{};
  report.kdf = *kdf;

  MasterKey next_master{};
  auto made = make_key_row(next, KeyFormat::Salted, *kdf, next_master);
  if (!made.ok()) return base::err(std::move(made).error());
  StoreKeyRow row = std::move(made).value();

  auto done = in_transaction([&]() -> SessionResult<void> {
    if (auto c = store_->create_key_table(); !c.ok())
      return base::err(db_err(std::move(c).error()));
    if (auto d = store_->write(sql::kDeleteKeys, {}); !d.ok())
      return base::err(db_err(std::move(d).error()));
    auto i = store_->write(sql::kInsertKeys, key_row_params(row, now_ms()));
    if (!i.ok()) return base::err(db_err(std::move(i).error()));
    base::Bytes old_ad, new_ad, plain;
    std::vector<Value> params{Value::Text(std::string()), Value::Null(),
                              Value::Blob(base::Bytes())};
    for (const SealedColumn& col : kSealedColumns) {
      auto rows = store_->read(col.select, {});
      if (!rows.ok()) {
        if (rows.error().kind() == db_engine::DbError::Kind::NotFound) continue;
        return base::err(db_err(std::move(rows).error()));
      }
      const std::string_view table = col.select.substr(col.select.rfind(' ') + 1);
      for (auto& r : rows->rows) {
        if (r.size() != 3 || r[0].kind() != db_engine::ValueKind::Text ||
            r[2].kind() != db_engine::ValueKind::Blob)
          return base::err(
              SessionError::serialization("an unexpected row in " + std::string(table)));
        const std::string& account = r[0].as_text();
        std::string place;
        if (col.integer_place && r[1].is_integer_kind())
          place = std::to_string(*r[1].integer_value());
        else if (!col.integer_place && r[1].kind() == db_engine::ValueKind::Text)
          place = r[1].as_text();
        else
          return base::err(
              SessionError::serialization("an unexpected row in " + std::string(table)));
        auto opened = open_sealed(account, col.purpose, place, r[2].as_blob());
        if (!opened.ok()) return base::err(unreadable(table, account));
        plain = std::move(opened).value();
        AccountKey key = account_key(next_master, account, col.purpose);
        record_ad(col.purpose, account, place, new_ad);
        auto sealed = seal_with(key, new_ad, plain);
        base::secure_wipe(key.data(), key.size());
        base::secure_wipe(plain.data(), plain.size());
        if (!sealed.ok()) return base::err(std::move(sealed).error());
        text_of(params[0].storage()).assign(account);
        params[1] = std::move(r[1]);
        params[2] = Value::Blob(std::move(sealed).value());
        auto u = store_->write(col.update, params);
        if (!u.ok()) return base::err(db_err(std::move(u).error()));
        ++report.records;
      }
    }
    return {};
  });
  if (done.ok()) {
    master_key_ = next_master;
    bound_ = true;
  }
  base::secure_wipe(next_master.data(), next_master.size());
  if (!done.ok()) return base::err(std::move(done).error());
  return report;
}

}  // namespace session_engine
