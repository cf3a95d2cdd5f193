// Plain records of the session store: the cache settings given at open, an
// account, the cached device record and the metrics snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace session_engine {

// The cost of deriving a store's master key with Argon2id: its memory in
// bytes and its pass count. The defaults are libsodium's "interactive"
// level, the least a store accepts (store_keys.h: check_kdf_parameters). A
// host chooses them when an open makes a store; an existing store keeps its
// own.
struct KdfParameters {
  uint64_t memory_bytes = uint64_t(64) << 20;
  uint64_t passes = 2;
  bool operator==(const KdfParameters&) const = default;
};

// Cache settings chosen by the host when opening a store.
struct SessionStoreConfig {
  uint64_t max_cache_entries = 500;     // per cache; raised to at least 8
  uint64_t max_cache_bytes = 33554432;  // budget the per-cache byte limits derive from
  uint64_t cache_ttl_ms = 300000;       // clean-entry lifetime; raised to at least 100
};

// One row of table `accounts`.
struct AccountMetadata {
  std::string id;
  std::string account_identifier;
  std::string status;  // "created"
  int64_t created_at;  // ms since the Unix epoch
  int64_t updated_at;  // equal to created_at
  bool operator==(const AccountMetadata&) const = default;
};

// The cached copy of an account's device_state row: sealed keys only.
struct DeviceRecord {
  std::string account_id;
  std::string device_id;
  base::Bytes encrypted_noise_key;
  base::Bytes encrypted_identity_key;
  int32_t registration_id;
  int32_t version;
};

struct SessionMetrics {
  uint64_t active_sessions = 0;        // accounts
  uint64_t loaded_sessions = 0;        // device cache entries
  uint64_t cached_signal_records = 0;  // signal cache entries
  uint64_t cached_prekeys = 0;         // prekey cache entries
  uint64_t dirty_records = 0;          // Dirty entries of the signal and prekey caches
  uint64_t cache_memory_bytes = 0;     // current_bytes of all five caches
  uint64_t cache_hits = 0;             // device, signal and prekey caches
  uint64_t cache_misses = 0;
  uint64_t cache_evictions = 0;
  uint64_t db_reads = 0;
  uint64_t db_writes = 0;
  // Requests answered by the server (a server store only): a flush of one
  // account adds 1.
  std::optional<uint64_t> round_trips;
  bool operator==(const SessionMetrics&) const = default;
};

}  // namespace session_engine
