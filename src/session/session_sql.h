// Every SQL text the session store sends to its database. The texts are part
// of the store's contract: they are logged verbatim and replayed at recovery,
// so a stored log depends on them staying byte for byte the same.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace session_engine::sql {

// The tables of the schema, in the order it creates them. A store also holds
// its key table (kKeyTable, below) and, on a server, the lease table
// (session/pg/pg_sql.h: kLeaseTable); neither is created by the schema script.
inline constexpr std::array<std::string_view, 9> kSchemaTables = {
    "accounts",    "device_state", "signal_sessions",    "identity_keys", "prekeys",
    "sender_keys", "app_state",    "app_state_versions", "retry_state",
};

// The schema script: nine tables and three indexes, all IF NOT EXISTS, so
// running it on an existing store changes nothing.
inline constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS accounts ("
    "id TEXT PRIMARY KEY, "
    "account_identifier TEXT NOT NULL UNIQUE, "
    "status TEXT NOT NULL, "
    "created_at BIGINT NOT NULL, "
    "updated_at BIGINT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS device_state ("
    "account_id TEXT PRIMARY KEY, "
    "device_id TEXT NOT NULL, "
    "registration_id INTEGER NOT NULL, "
    "encrypted_noise_key BLOB NOT NULL, "
    "encrypted_identity_key BLOB NOT NULL, "
    "version INTEGER NOT NULL, "
    "updated_at BIGINT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS signal_sessions ("
    "account_id TEXT NOT NULL, "
    "peer_id TEXT NOT NULL, "
    "encrypted_session BLOB NOT NULL, "
    "version INTEGER NOT NULL, "
    "updated_at BIGINT NOT NULL, "
    "PRIMARY KEY (account_id, peer_id));\n"
    "CREATE TABLE IF NOT EXISTS identity_keys ("
    "account_id TEXT NOT NULL, "
    "identity_id TEXT NOT NULL, "
    "encrypted_key BLOB NOT NULL, "
    "updated_at BIGINT NOT NULL, "
    "PRIMARY KEY (account_id, identity_id));\n"
    "CREATE TABLE IF NOT EXISTS prekeys ("
    "account_id TEXT NOT NULL, "
    "key_id INTEGER NOT NULL, "
    "encrypted_key BLOB NOT NULL, "
    "uploaded BOOLEAN NOT NULL, "
    "updated_at BIGINT NOT NULL, "
    "PRIMARY KEY (account_id, key_id));\n"
    "CREATE TABLE IF NOT EXISTS sender_keys ("
    "account_id TEXT NOT NULL, "
    "group_id TEXT NOT NULL, "
    "sender_id TEXT NOT NULL, "
    "encrypted_key BLOB NOT NULL, "
    "updated_at BIGINT NOT NULL, "
    "PRIMARY KEY (account_id, group_id, sender_id));\n"
    "CREATE TABLE IF NOT EXISTS app_state ("
    "account_id TEXT NOT NULL, "
    "collection TEXT NOT NULL, "
    "state_key TEXT NOT NULL, "
    "encrypted_value BLOB NOT NULL, "
    "version BIGINT NOT NULL, "
    "updated_at BIGINT NOT NULL, "
    "PRIMARY KEY (account_id, collection, state_key));\n"
    "CREATE TABLE IF NOT EXISTS app_state_versions ("
    "account_id TEXT NOT NULL, "
    "collection TEXT NOT NULL, "
    "version BIGINT NOT NULL, "
    "updated_at BIGINT NOT NULL, "
    "PRIMARY KEY (account_id, collection));\n"
    "CREATE TABLE IF NOT EXISTS retry_state ("
    "account_id TEXT NOT NULL, "
    "retry_id TEXT NOT NULL, "
    "encrypted_payload BLOB NOT NULL, "
    "expires_at BIGINT NOT NULL, "
    "PRIMARY KEY (account_id, retry_id));\n"
    "CREATE INDEX IF NOT EXISTS idx_signal_account ON signal_sessions (account_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_prekeys_account ON prekeys (account_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_appstate_account ON app_state (account_id, collection)";

// The schema creates exactly the tables of kSchemaTables, in that order.
constexpr bool schema_creates_listed_tables() {
  constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS ";
  size_t at = 0, n = 0;
  for (size_t found = kSchema.find(kCreate); found != std::string_view::npos;
       found = kSchema.find(kCreate, at), ++n) {
    at = found + kCreate.size();
    const size_t end = kSchema.find(' ', at);
    if (n >= kSchemaTables.size() || kSchema.substr(at, end - at) != kSchemaTables[n]) return false;
  }
  return n == kSchemaTables.size();
}
static_assert(schema_creates_listed_tables(), "kSchemaTables and kSchema name the same tables");

// The store's key parameters, one row (id 1): the record format (1: the
// master key is SHA-256 of a label and the passphrase, records carry no
// associated data; 2: Argon2id over the salt with the memory and pass
// counts, records bound to their place), and the key check sealed under the
// master key. Created with a new store and by a rekey, never by the schema
// script, so a store of the earlier format gains it only as its own change.
inline constexpr std::string_view kKeyTable = "store_keys";
inline constexpr std::string_view kKeySchema =
    "CREATE TABLE IF NOT EXISTS store_keys ("
    "id INTEGER PRIMARY KEY, "
    "format INTEGER NOT NULL, "
    "salt BLOB NOT NULL, "
    "memory_bytes BIGINT NOT NULL, "
    "passes BIGINT NOT NULL, "
    "key_check BLOB NOT NULL, "
    "updated_at BIGINT NOT NULL)";
static_assert(kKeySchema.substr(27, kKeyTable.size()) == kKeyTable, "kKeySchema creates kKeyTable");
inline constexpr std::string_view kSelectKeys =
    "SELECT format, salt, memory_bytes, passes, key_check FROM store_keys WHERE id = 1";
inline constexpr std::string_view kDeleteKeys = "DELETE FROM store_keys";
inline constexpr std::string_view kInsertKeys =
    "INSERT INTO store_keys (id, format, salt, memory_bytes, passes, key_check, updated_at) "
    "VALUES (1, $1, $2, $3, $4, $5, $6)";
// The passphrase probe of a store without a key row: the first sealed
// records of each kind (kProbeRecordsPerTable), with their account ids, in
// this order: device noise keys, device identity keys, signal records,
// prekeys.
inline constexpr std::array<std::string_view, 4> kProbeSealed = {
    "SELECT account_id, encrypted_noise_key FROM device_state LIMIT 16",
    "SELECT account_id, encrypted_identity_key FROM device_state LIMIT 16",
    "SELECT account_id, encrypted_session FROM signal_sessions LIMIT 16",
    "SELECT account_id, encrypted_key FROM prekeys LIMIT 16",
};
// Whether the store has its tables (a store this open makes has none).
inline constexpr std::string_view kProbeAccountsTable = "SELECT id FROM accounts LIMIT 1";

inline constexpr std::string_view kBegin = "BEGIN";
inline constexpr std::string_view kCommit = "COMMIT";
inline constexpr std::string_view kRollback = "ROLLBACK";

inline constexpr std::string_view kSelectAccountIds = "SELECT id FROM accounts";
inline constexpr std::string_view kSelectAccounts =
    "SELECT id, account_identifier, status, created_at, updated_at FROM accounts";
inline constexpr std::string_view kInsertAccount =
    "INSERT INTO accounts (id, account_identifier, status, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5)";

// One account's row, $1 its id (where other handles create accounts: one
// created since this handle opened).
inline const std::string& select_account() {
  static const std::string text = std::string(kSelectAccounts) + " WHERE id = $1";
  return text;
}

inline constexpr std::string_view kDeleteDevice = "DELETE FROM device_state WHERE account_id = $1";
inline constexpr std::string_view kInsertDevice =
    "INSERT INTO device_state (account_id, device_id, registration_id, encrypted_noise_key, "
    "encrypted_identity_key, version, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7)";

// destroy_session: the account's rows, table by table in the schema's
// order ("DELETE FROM <table> WHERE account_id = $1" for every table after
// accounts), then the account.
inline const std::array<std::string, kSchemaTables.size() - 1>& destroy_account_rows() {
  static const std::array<std::string, kSchemaTables.size() - 1> texts = [] {
    std::array<std::string, kSchemaTables.size() - 1> t;
    for (size_t i = 1; i < kSchemaTables.size(); ++i)
      t[i - 1] = "DELETE FROM " + std::string(kSchemaTables[i]) + " WHERE account_id = $1";
    return t;
  }();
  return texts;
}
inline constexpr std::string_view kDeleteAccount = "DELETE FROM accounts WHERE id = $1";

inline constexpr std::string_view kSelectSignal =
    "SELECT encrypted_session, version FROM signal_sessions WHERE account_id = $1 AND peer_id = $2";
// The same read by primary key (where the store can read by key): the
// table, and the positions of kSelectSignal's columns in its rows (the
// schema's column order).
inline constexpr std::string_view kSignalTable = "signal_sessions";
inline constexpr size_t kSignalSealedColumn = 2;
inline constexpr size_t kSignalVersionColumn = 3;
inline constexpr std::string_view kDeleteSignal =
    "DELETE FROM signal_sessions WHERE account_id = $1 AND peer_id = $2";
inline constexpr std::string_view kInsertSignal =
    "INSERT INTO signal_sessions (account_id, peer_id, encrypted_session, version, updated_at) "
    "VALUES ($1, $2, $3, $4, $5)";

inline constexpr std::string_view kDeletePrekey =
    "DELETE FROM prekeys WHERE account_id = $1 AND key_id = $2";
inline constexpr std::string_view kInsertPrekey =
    "INSERT INTO prekeys (account_id, key_id, encrypted_key, uploaded, updated_at) "
    "VALUES ($1, $2, $3, $4, $5)";

}  // namespace session_engine::sql
