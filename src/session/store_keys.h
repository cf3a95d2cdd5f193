// The keys of a session store: how its master key comes from the passphrase,
// the key check that tells a wrong passphrase at open, and the associated
// data that binds a sealed record to its place.
//
// A store is in one of two formats, told by its key row (table store_keys,
// session_sql.h):
// - Salted (2): master key = Argon2id(passphrase, the row's 16-byte salt,
//   its pass count and memory size); every record is sealed with associated
//   data naming its purpose, account and place (peer id, device id, prekey
//   id), so it opens only in the row it was written to.
// - Earlier (1, or no key row at all): master key = SHA-256 of a fixed label
//   and the passphrase; records carry no associated data. A row of this
//   format holds only a key check.
// Below the master key both formats derive the same per-account, per-purpose
// keys (SessionEngine::derive_account_key).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "crypto/random.h"
#include "db/engine/velto_db.h"
#include "session/session_error.h"
#include "session/session_types.h"

namespace session_engine {

using MasterKey = std::array<uint8_t, 32>;

enum class KeyFormat : int32_t { Earlier = 1, Salted = 2 };

// Purpose of the key check (no account).
inline constexpr std::string_view kPurposeKeyCheck = "key_check";

// A store's key row.
struct StoreKeyRow {
  KeyFormat format = KeyFormat::Salted;
  base::Bytes salt;  // 16 bytes (Salted), empty (Earlier)
  KdfParameters kdf;
  base::Bytes check;  // the sealed key check
};

// Refuses parameters below libsodium's interactive level (64 MiB, 2 passes)
// or above what this system accepts (1 TiB, 2^32 - 1 passes), naming the
// limit.
SessionResult<void> check_kdf_parameters(const KdfParameters& kdf);

// The key row a kSelectKeys result holds: nullopt when it has no row; a
// Database (StorageCorruption) error for a row that is not a key row.
SessionResult<std::optional<StoreKeyRow>> key_row_of(const db_engine::QueryResult& r);
// kInsertKeys's parameters for a row, stamped `now`.
std::vector<db_engine::Value> key_row_params(const StoreKeyRow& row, int64_t now);

// The earlier derivation: SHA-256(label || passphrase).
MasterKey earlier_master_key(std::string_view passphrase);
// The master key of a store with `row` (nullptr: no key row, the earlier
// derivation). Argon2id runs for a Salted row; its failure (memory) is a
// Serialization error.
SessionResult<MasterKey> derive_master_key(std::string_view passphrase, const StoreKeyRow* row);

// SHA-256(master || account id || ':' || purpose).
std::array<uint8_t, 32> account_key(const MasterKey& master, std::string_view account_id,
                                    std::string_view purpose);

// The associated data of a record sealed in a Salted store: purpose,
// account id and place, each preceded by its length (32-bit little-endian),
// written over `out`.
void record_ad(std::string_view purpose, std::string_view account_id, std::string_view place,
               base::Bytes& out);

// A new key row: a fresh salt (Salted), the check sealed under the master
// key it gives (returned through `master`).
SessionResult<StoreKeyRow> make_key_row(std::string_view passphrase, KeyFormat format,
                                        const KdfParameters& kdf, MasterKey& master);
// Whether the row's key check opens under `master`.
bool key_check_opens(const StoreKeyRow& row, const MasterKey& master);

}  // namespace session_engine
