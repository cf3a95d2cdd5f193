// The statement texts of a store on a PostgreSQL server. The store sends a
// server the same texts as its embedded database (session_sql.h: plain SQL
// with $n parameters, which PostgreSQL accepts as they are); only what
// differs is here: the schema, whose blob columns are BYTEA, and the
// statements of account ownership.
#pragma once

#include <string>
#include <string_view>

#include "session/session_sql.h"

namespace session_engine::sql::pg {

// An embedded schema text with each BLOB column declared BYTEA; every other
// declaration (TEXT, BIGINT, INTEGER, BOOLEAN, keys, IF NOT EXISTS) is
// PostgreSQL's as well.
inline std::string with_bytea(std::string_view text) {
  std::string out(text);
  constexpr std::string_view kFrom = " BLOB ", kTo = " BYTEA ";
  for (size_t at = out.find(kFrom); at != std::string::npos; at = out.find(kFrom, at + kTo.size()))
    out.replace(at, kFrom.size(), kTo);
  return out;
}
inline std::string schema() {
  return with_bytea(kSchema);
}
inline std::string key_schema() {
  return with_bytea(kKeySchema);
}

// One account's row, for an account another handle created after this one
// opened.
inline constexpr std::string_view kSelectAccount =
    "SELECT id, account_identifier, status, created_at, updated_at FROM accounts WHERE id = $1";

// Ownership: a session-level advisory lock on the account's 64-bit key
// (pg_backend.cc: account_lock_key), held until released or the session
// ends.
inline constexpr std::string_view kTryLockAccount = "SELECT pg_try_advisory_lock($1::bigint)";
inline constexpr std::string_view kUnlockAccount = "SELECT pg_advisory_unlock($1::bigint)";

// Sessions of a read-only tool (velto info, velto sql).
inline constexpr std::string_view kReadOnly =
    "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";

}  // namespace session_engine::sql::pg
