// WalRecord and WalPayload: the records of the write-ahead log, their compact
// JSON form and their frames (the scan of log bytes is wal_scan.h).
//
// Frame: u32 LE length L | u32 LE CRC-32 of the text | L bytes of JSON text
//   {"lsn":12,"payload":{"Commit":{"txn_id":7}}}
// with the payload externally tagged and its fields in declaration order.
// Readers ignore unknown members and fail on missing ones.
//
// Two members may follow the payload; logs written before them lack them and
// read as before:
//  - "synced": where the log file's data ended at its last completed sync
//    when the record was framed (every record but Sql carries it). The bytes
//    before that offset were on the disk before this record was written, so
//    an intact record vouches for them: a crash cannot have damaged them
//    (the damage rule, wal_scan.h).
//  - "store": the identity of the page file the log belongs to (32 hex
//    digits, store_id.h), carried by the record at offset 0 of the file.
//   {"lsn":12,"payload":{"Commit":{"txn_id":7}},"synced":8192}
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "db/common/db_error.h"
#include "db/storage/store_id.h"

namespace db_engine {

// The alternatives of WalPayload, in their order.
struct WalBegin {
  uint64_t txn_id = 0;
};
struct WalSql {
  uint64_t txn_id = 0;
  std::string sql;
  std::string params_json;  // JSON array text of the parameters, "[]" for none
};
struct WalCommit {
  uint64_t txn_id = 0;
};
struct WalRollback {
  uint64_t txn_id = 0;
};
struct WalCheckpoint {
  uint64_t lsn = 0;  // equals the record's own lsn
};

struct WalPayload {
  using Begin = WalBegin;
  using Sql = WalSql;
  using Commit = WalCommit;
  using Rollback = WalRollback;
  using Checkpoint = WalCheckpoint;
  std::variant<Begin, Sql, Commit, Rollback, Checkpoint> v;

  // Name of the alternative as written in the record JSON ("Begin", ...).
  std::string_view name() const;
};

struct WalRecord {
  uint64_t lsn = 0;
  WalPayload payload;
  std::optional<uint64_t> synced = std::nullopt;  // "synced", when the record carries it
  std::optional<StoreId> store = std::nullopt;    // "store", when the record carries it
};

// What a writer adds after the payload (WalRecord's two optional members).
struct WalFrameMeta {
  std::optional<uint64_t> synced;
  std::optional<StoreId> store;
};

// Appends the compact JSON text of a record to `out`. Fails (StorageCorruption)
// when a text field is not valid UTF-8, which no reader could read back.
DbResult<void> append_wal_record_json(std::string& out, uint64_t lsn, const WalPayload& payload,
                                      const WalFrameMeta& meta = {});
// Reads one record; the error is the JSON reader's description of the fault.
// `padded` says that base::kJsonPadding readable bytes follow the text.
base::Result<WalRecord, std::string> parse_wal_record(std::string_view text, bool padded = false);

inline constexpr size_t kWalFrameHeader = 8;
// The frame header a log writes after its last record when older bytes
// follow in the file (wal.h): its length lets no frame fit in any log file,
// so a scan ends there.
inline constexpr uint8_t kWalEndMark[kWalFrameHeader] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
// Whether `bytes` starts with the end mark.
inline bool is_wal_end_mark(const uint8_t* bytes) {
  return std::memcmp(bytes, kWalEndMark, kWalFrameHeader) == 0;
}

// Appends the whole frame of a record (header and JSON text) to `out`; on
// failure `out` is unchanged. A text longer than 2^32 - 1 bytes cannot be
// framed (StorageCorruption).
DbResult<void> append_wal_frame(std::string& out, uint64_t lsn, const WalPayload& payload,
                                const WalFrameMeta& meta = {});

}  // namespace db_engine
