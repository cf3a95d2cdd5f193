// The statement texts of a store on a PostgreSQL server. The store sends a
// server the same texts as its embedded database (session/session_sql.h:
// plain SQL with $n parameters, which PostgreSQL accepts as they are); only
// what the server backend alone sends is here: the schema, whose blob
// columns are BYTEA, the table and statements of account ownership (leases),
// the flush's multi-row statements and the tools' session settings.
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

// Ownership: a lease row per account. `owner` names the handle (random,
// per handle), `epoch` grows by one at every claim and never goes down
// (a released lease keeps its row and epoch), and `expires_at` is on the
// server's clock, so the handles' clocks do not matter. A handle renews its
// leases while it lives; one that died without closing loses them when they
// expire. A transaction that writes an account first checks, in the same
// transaction, that the lease is still (owner, epoch) of this handle.
// Created with the schema at every open (stores made before it gain it).
inline constexpr std::string_view kLeaseTable = "account_leases";
inline constexpr std::string_view kLeaseSchema =
    "CREATE TABLE IF NOT EXISTS account_leases ("
    "account_id TEXT PRIMARY KEY, "
    "owner TEXT NOT NULL, "
    "epoch BIGINT NOT NULL, "
    "expires_at TIMESTAMPTZ NOT NULL)";
static_assert(kLeaseSchema.substr(27, kLeaseTable.size()) == kLeaseTable,
              "kLeaseSchema creates kLeaseTable");

// $1 account, $2 owner, $3 lease length in ms. Takes the lease when it is
// free, expired or already this owner's; returns the new epoch, no row when
// another owner holds it.
inline constexpr std::string_view kClaimLease =
    "INSERT INTO account_leases AS l (account_id, owner, epoch, expires_at) "
    "VALUES ($1, $2, 1, clock_timestamp() + $3::float8 * interval '1 millisecond') "
    "ON CONFLICT (account_id) DO UPDATE SET owner = EXCLUDED.owner, epoch = l.epoch + 1, "
    "expires_at = EXCLUDED.expires_at "
    "WHERE l.owner = EXCLUDED.owner OR l.expires_at <= clock_timestamp() "
    "RETURNING epoch";

// $1 account, $2 owner, $3 epoch, $4 lease length in ms. The fence of a
// writing transaction: renews the lease and locks its row until the
// transaction ends (a claim by another handle waits for it), and fails the
// transaction with a division by zero when the lease is no longer
// (owner, epoch).
inline constexpr std::string_view kFenceLease =
    "WITH held AS (UPDATE account_leases "
    "SET expires_at = clock_timestamp() + $4::float8 * interval '1 millisecond' "
    "WHERE account_id = $1 AND owner = $2 AND epoch = $3 RETURNING 1) "
    "SELECT 1 / count(*) FROM held";
inline constexpr std::string_view kFenceFailedState = "22012";

// $1 owner, $2 lease length in ms: every live lease of the owner renewed;
// returns their accounts.
inline constexpr std::string_view kRenewLeases =
    "UPDATE account_leases "
    "SET expires_at = clock_timestamp() + $2::float8 * interval '1 millisecond' "
    "WHERE owner = $1 AND expires_at > '-infinity' RETURNING account_id";

// Released leases expire at once (the row and its epoch stay). $1 owner,
// $2 account.
inline constexpr std::string_view kReleaseLease =
    "UPDATE account_leases SET expires_at = '-infinity' WHERE owner = $1 AND account_id = $2";
inline constexpr std::string_view kReleaseLeases =
    "UPDATE account_leases SET expires_at = '-infinity' WHERE owner = $1";

// The flush's rows of one table in one statement: arrays sent as binary
// parameters. $1 account, $2 peer ids (text[]), $3 sealed records
// (bytea[]), $4 versions (int4[]), $5 time.
inline constexpr std::string_view kUpsertSignals =
    "INSERT INTO signal_sessions AS s (account_id, peer_id, encrypted_session, version, "
    "updated_at) "
    "SELECT $1, t.p, t.e, t.v, $5 FROM unnest($2::text[], $3::bytea[], $4::int4[]) AS t(p, e, v) "
    "ON CONFLICT (account_id, peer_id) DO UPDATE SET encrypted_session = "
    "EXCLUDED.encrypted_session, "
    "version = EXCLUDED.version, updated_at = EXCLUDED.updated_at";
// $1 account, $2 peer ids (text[]).
inline constexpr std::string_view kDeleteSignals =
    "DELETE FROM signal_sessions WHERE account_id = $1 AND peer_id = ANY($2::text[])";
// $1 account, $2 key ids (int4[]), $3 sealed keys (bytea[]), $4 time.
inline constexpr std::string_view kUpsertPrekeys =
    "INSERT INTO prekeys AS k (account_id, key_id, encrypted_key, uploaded, updated_at) "
    "SELECT $1, t.k, t.e, true, $4 FROM unnest($2::int4[], $3::bytea[]) AS t(k, e) "
    "ON CONFLICT (account_id, key_id) DO UPDATE SET encrypted_key = EXCLUDED.encrypted_key, "
    "uploaded = EXCLUDED.uploaded, updated_at = EXCLUDED.updated_at";

// velto copy reads every table of a server store in one snapshot.
inline constexpr std::string_view kBeginSnapshot =
    "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// Sessions of a read-only tool (velto info, velto sql).
inline constexpr std::string_view kReadOnly =
    "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";

}  // namespace session_engine::sql::pg
