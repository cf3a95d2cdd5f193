// LogView: the frames of a store's log, read with their positions so that a
// fault can be named by frame index (counted from 0) and byte offset.
//
// scan_log() reads frames with the engine's own scan (db/storage/wal_scan.h),
// keeping where each frame lies; the scan stops at the first frame that is
// incomplete, fails its CRC, does not parse or whose lsn does not grow (a
// frame left from before the log was restarted, after a crash lost the end
// mark), and scan_log() describes it in `fault`. An end mark ends the log
// without a fault.
// record_fault() then looks for records that read but cannot be right: a
// Checkpoint whose lsn field differs from its own,
// Sql parameters that are not a JSON array of values (replay would run the
// statement without them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "db/storage/wal_scan.h"

namespace velto {

struct LogFrame {
  uint64_t index = 0;   // position in the log, from 0
  uint64_t offset = 0;  // byte offset of the frame header
  uint32_t length = 0;  // length of the record text
  db_engine::WalRecord record;
};

struct LogScan {
  std::vector<LogFrame> frames;  // every intact frame before the fault
  uint64_t good_end = 0;         // offset just past the last intact frame
  // The first damaged frame, e.g. "log frame 3 at byte offset 412: CRC
  // mismatch (stored=0x1a2b, actual=0x99)"; nullopt when the log is sound.
  std::optional<std::string> fault;
  // Whether the engine opens the store despite the fault (it ignores a
  // damaged tail, but refuses a frame whose CRC matches and whose text does
  // not parse).
  bool fault_blocks_open = false;
  // Intact records behind the damaged frame (the engine then refuses to open
  // the store: "Log is damaged at offset N: ..."); 0 for a torn tail.
  uint64_t later_intact = 0;
  // Bytes after an end mark that closes the log (records from before the
  // log was last restarted in place, which the engine does not read); 0
  // when the log has no end mark.
  bool end_mark = false;
  uint64_t old_bytes = 0;
};

// `first_floor`: the lsn in a staged snapshot's trailer (0: none), which
// decides as the engine does whether frames behind an unreadable first frame
// are older ones or records behind damage (wal_record.h).
LogScan scan_log(base::ByteView bytes, uint64_t first_floor = 0);

// The first record of `frames` that reads but is inconsistent; nullopt if none.
std::optional<std::string> record_fault(const std::vector<LogFrame>& frames);

// ", then an end mark and N bytes of earlier records, which the engine does
// not read" when the scan ended at an end mark; empty otherwise.
std::string end_mark_note(const LogScan& scan);

// "Begin", "Sql", ... for a record.
std::string_view record_kind(const db_engine::WalRecord& r);
// The transaction id of a record, nullopt for Checkpoint.
std::optional<uint64_t> record_txn(const db_engine::WalRecord& r);

// "0x" and lower-case hex digits without leading zeros (the pager's form).
std::string hex32(uint32_t v);

}  // namespace velto
