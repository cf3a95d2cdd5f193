// check_sealed_records: every sealed record of a store opened with the key a
// passphrase gives, through the engine's own open_sealed, so that the check
// opens records exactly as the store does.
#include <string>
#include <utility>

#include "base/wipe.h"
#include "session/session_engine.h"
#include "session/session_engine_internal.h"
#include "session/session_sql.h"
#include "session/store_keys.h"

namespace session_engine {

namespace {

struct SealedColumn {
  size_t at;  // position in the row the query returns
  std::string_view name;
  std::string_view purpose;
};

// One table's sealed records: the query gives the account id, the subject
// (peer, device or prekey id) and the sealed columns.
struct SealedTable {
  std::string_view table;
  std::string_view sql;
  std::string_view subject_kind;
  std::vector<SealedColumn> columns;
};

const std::vector<SealedTable>& sealed_tables() {
  static const std::vector<SealedTable> t = {
      {"signal_sessions",
       "SELECT account_id, peer_id, encrypted_session FROM signal_sessions",
       "peer",
       {{2, "encrypted_session", kPurposeSignal}}},
      {"device_state",
       "SELECT account_id, device_id, encrypted_noise_key, encrypted_identity_key FROM "
       "device_state",
       "device",
       {{2, "encrypted_noise_key", kPurposeDeviceNoise},
        {3, "encrypted_identity_key", kPurposeDeviceIdentity}}},
      {"prekeys",
       "SELECT account_id, key_id, encrypted_key FROM prekeys",
       "prekey",
       {{2, "encrypted_key", kPurposePrekey}}},
  };
  return t;
}

// A value as the text that names it in a report.
std::string named(const db_engine::Value& v) {
  if (v.kind() == db_engine::ValueKind::Text) return v.as_text();
  if (auto i = v.integer_value()) return std::to_string(*i);
  return db_engine::debug_text(v);
}

// Whether the store holds a key row (its key check).
bool keys_row_present(StoreBackend& store) {
  auto r = store.read(sql::kSelectKeys, {});
  return r.ok() && !r->rows.empty();
}

}  // namespace

SessionResult<SealedRecordCheck> SessionEngine::check_sealed_records(StoreBackend& store,
                                                                     std::string_view passphrase) {
  // An engine without a database: its keys and open_sealed only. The keys
  // come from the store's key row, checked against its key check as at open.
  SessionEngine keys(cache_limits(SessionStoreConfig{}), &base::mono_now);
  SealedRecordCheck check;
  if (keys_row_present(store)) {
    check.key_checked = true;
    auto resolved =
        keys.resolve_keys([&](std::string_view sql) { return store.read(sql, {}); }, passphrase);
    if (!resolved.ok()) {
      if (resolved.error().kind() != SessionError::Kind::WrongPassphrase)
        return base::err(std::move(resolved).error());
      check.wrong_passphrase = true;
      return check;
    }
  } else {
    // The earlier format without a key check: every record is tried, and a
    // passphrase that opens none of them is told apart below.
    keys.master_key_ = earlier_master_key(passphrase);
    keys.bound_ = false;
  }
  uint64_t opened = 0, refused = 0;
  for (const SealedTable& t : sealed_tables()) {
    SealedTableCount& count = check.tables.emplace_back();
    count.table = std::string(t.table);
    auto rows = store.read(t.sql, {});
    if (!rows.ok()) {
      // A store made before the table existed has none of its records.
      if (rows.error().kind() == db_engine::DbError::Kind::NotFound) continue;
      return base::err(db_err(std::move(rows).error()));
    }
    for (const auto& row : rows->rows) {
      ++count.rows;
      const std::string account = row.empty() ? std::string() : named(row[0]);
      const std::string place = row.size() > 1 ? named(row[1]) : std::string();
      for (const SealedColumn& c : t.columns) {
        ++count.records;
        SealedRecordFailure f{std::string(t.table),
                              account,
                              std::string(t.subject_kind),
                              place,
                              std::string(c.name),
                              true,
                              ""};
        if (c.at >= row.size() || row[c.at].kind() != db_engine::ValueKind::Blob) {
          f.detail = "not a sealed blob";
          check.failures.push_back(std::move(f));
          continue;
        }
        auto plain = keys.open_sealed(account, c.purpose, place, row[c.at].as_blob());
        if (plain.ok()) {
          base::secure_wipe(*plain);
          ++count.opened;
          ++opened;
          continue;
        }
        f.malformed = plain.error().kind() != SessionError::Kind::AccessDenied;
        if (!f.malformed) ++refused;
        f.detail = plain.error().to_string();
        check.failures.push_back(std::move(f));
      }
    }
  }
  check.wrong_passphrase = opened == 0 && refused > 0;
  return check;
}

}  // namespace session_engine
