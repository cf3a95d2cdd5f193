// WalRecord and WalPayload: the records of the write-ahead log, their compact
// JSON form, and the scan of log bytes into records.
//
// Frame: u32 LE length L | u32 LE CRC-32 of the text | L bytes of JSON text
//   {"lsn":12,"payload":{"Commit":{"txn_id":7}}}
// with the payload externally tagged and its fields in declaration order.
// Readers ignore unknown members and fail on missing ones.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "db/common/db_error.h"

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
};

// Appends the compact JSON text of a record to `out`. Fails (StorageCorruption)
// when a text field is not valid UTF-8, which no reader could read back.
DbResult<void> append_wal_record_json(std::string& out, uint64_t lsn, const WalPayload& payload);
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
DbResult<void> append_wal_frame(std::string& out, uint64_t lsn, const WalPayload& payload);

// Result of scanning log bytes: the intact records and where they end.
struct WalScan {
  std::vector<WalRecord> records;
  uint64_t good_end = 0;  // offset just past the last intact frame
  // Intact frames behind an unreadable frame at good_end that prove the log
  // damaged rather than torn (later_intact_frames); 0 when the scan ended at
  // the end of the bytes, an end mark, an old frame or a torn tail.
  uint64_t later_intact = 0;
};
// Scans log bytes: frames are taken while 8 header bytes remain, the frame
// fits in the bytes, its CRC matches and its lsn is above the previous
// frame's; the first incomplete, mismatching or out-of-sequence frame ends the
// scan without error. A matching frame whose text does not
// parse is StorageCorruption "Corrupt WAL record: " + the reader's text.
// When the scan ends at an incomplete or mismatching frame (not an end mark)
// it also counts later_intact, with the floor of the last record read, or
// `first_floor` when the first frame does not read. `padded`:
// base::kJsonPadding readable bytes follow `bytes` (saves a copy per record).
DbResult<WalScan> scan_wal_bytes(base::ByteView bytes, bool padded = false,
                                 uint64_t first_floor = 0);

// The damage rule. Every commit is synced before it is acknowledged, so a
// crash can tear only the log's last write: what follows a frame that does
// not read is a torn tail, or bytes left from before the log was restarted
// in place, whose lsns are below every record written since. An intact frame
// behind the unreadable one whose lsn is above the last record read is
// neither: the frame in between was damaged after it was written, and the
// frames behind it are records the log had acknowledged.
//
// Counts those frames (lsn above `floor`) for a scan of `bytes` that stopped
// at the unreadable frame at `stop`. Every offset is tried (a damaged length
// field hides where the next frame starts) and each frame found is followed
// by the chain of frames after it. When the first frame does not read there
// is no record to take the floor from: a restart in place whose first write
// was torn leaves older frames of any lsn behind it, so the floor is then the
// lsn of the Checkpoint record the last restart wrote, which the page file
// knows (its staged snapshot's trailer, checkpoint.h); without a restart in
// progress there are no older frames and the floor is 0.
uint64_t later_intact_frames(base::ByteView bytes, uint64_t stop, uint64_t floor);

// StorageCorruption "Log is damaged at offset N: M later records are intact
// (...)".
DbError log_damaged(uint64_t offset, uint64_t later_intact);

}  // namespace db_engine
