// SQL texts the session store sends: its schema script and its statements.
// Shared by the front end's tests, benchmarks and fuzz seeds as realistic
// input; the session store itself keeps its own copy.
#pragma once

#include <string_view>

namespace db_engine::samples {

inline constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS accounts (id TEXT PRIMARY KEY, account_identifier TEXT NOT NULL "
    "UNIQUE, status TEXT NOT NULL, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS device_state (account_id TEXT PRIMARY KEY, device_id TEXT NOT "
    "NULL, registration_id INTEGER NOT NULL, encrypted_noise_key BLOB NOT NULL, "
    "encrypted_identity_key BLOB NOT NULL, version INTEGER NOT NULL, updated_at BIGINT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS signal_sessions (account_id TEXT NOT NULL, peer_id TEXT NOT NULL, "
    "encrypted_session BLOB NOT NULL, version INTEGER NOT NULL, updated_at BIGINT NOT NULL, "
    "PRIMARY KEY (account_id, peer_id));\n"
    "CREATE TABLE IF NOT EXISTS identity_keys (account_id TEXT NOT NULL, identity_id TEXT NOT "
    "NULL, encrypted_key BLOB NOT NULL, updated_at BIGINT NOT NULL, PRIMARY KEY (account_id, "
    "identity_id));\n"
    "CREATE TABLE IF NOT EXISTS prekeys (account_id TEXT NOT NULL, key_id INTEGER NOT NULL, "
    "encrypted_key BLOB NOT NULL, uploaded BOOLEAN NOT NULL, updated_at BIGINT NOT NULL, PRIMARY "
    "KEY (account_id, key_id));\n"
    "CREATE TABLE IF NOT EXISTS sender_keys (account_id TEXT NOT NULL, group_id TEXT NOT NULL, "
    "sender_id TEXT NOT NULL, encrypted_key BLOB NOT NULL, updated_at BIGINT NOT NULL, PRIMARY "
    "KEY (account_id, group_id, sender_id));\n"
    "CREATE TABLE IF NOT EXISTS app_state (account_id TEXT NOT NULL, collection TEXT NOT NULL, "
    "state_key TEXT NOT NULL, encrypted_value BLOB NOT NULL, version BIGINT NOT NULL, updated_at "
    "BIGINT NOT NULL, PRIMARY KEY (account_id, collection, state_key));\n"
    "CREATE TABLE IF NOT EXISTS app_state_versions (account_id TEXT NOT NULL, collection TEXT NOT "
    "NULL, version BIGINT NOT NULL, updated_at BIGINT NOT NULL, PRIMARY KEY (account_id, "
    "collection));\n"
    "CREATE TABLE IF NOT EXISTS retry_state (account_id TEXT NOT NULL, retry_id TEXT NOT NULL, "
    "encrypted_payload BLOB NOT NULL, expires_at BIGINT NOT NULL, PRIMARY KEY (account_id, "
    "retry_id));\n"
    "CREATE INDEX IF NOT EXISTS idx_signal_account ON signal_sessions (account_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_prekeys_account ON prekeys (account_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_appstate_account ON app_state (account_id, collection);\n";

inline constexpr std::string_view kInsertSignal =
    "INSERT INTO signal_sessions (account_id, peer_id, encrypted_session, version, updated_at) "
    "VALUES ($1, $2, $3, $4, $5)";
inline constexpr std::string_view kSelectSignal =
    "SELECT encrypted_session, version FROM signal_sessions WHERE account_id = $1 AND peer_id = $2";
inline constexpr std::string_view kDeleteSignal =
    "DELETE FROM signal_sessions WHERE account_id = $1 AND peer_id = $2";
inline constexpr std::string_view kInsertAccount =
    "INSERT INTO accounts (id, account_identifier, status, created_at, updated_at) VALUES ($1, $2, "
    "$3, $4, $5)";
inline constexpr std::string_view kSelectAccounts =
    "SELECT id, account_identifier, status, created_at, updated_at FROM accounts";
inline constexpr std::string_view kInsertDevice =
    "INSERT INTO device_state (account_id, device_id, registration_id, encrypted_noise_key, "
    "encrypted_identity_key, version, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7)";
inline constexpr std::string_view kDeleteDevice = "DELETE FROM device_state WHERE account_id = $1";
inline constexpr std::string_view kInsertPrekey =
    "INSERT INTO prekeys (account_id, key_id, encrypted_key, uploaded, updated_at) VALUES ($1, $2, "
    "$3, $4, $5)";
inline constexpr std::string_view kDeletePrekey =
    "DELETE FROM prekeys WHERE account_id = $1 AND key_id = $2";
inline constexpr std::string_view kDeleteAccount = "DELETE FROM accounts WHERE id = $1";

inline constexpr std::string_view kStatements[] = {
    kInsertSignal, kSelectSignal, kDeleteSignal, kInsertAccount, kSelectAccounts, kInsertDevice,
    kDeleteDevice, kInsertPrekey, kDeletePrekey, kDeleteAccount, "BEGIN",         "COMMIT"};

}  // namespace db_engine::samples
