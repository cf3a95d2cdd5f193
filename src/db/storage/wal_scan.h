// The one scan of log bytes (frames of wal_record.h) into records: the
// engine's log opens with it and `velto` reads a store's log with it. It
// returns the intact records, where they end and why the scan stopped there,
// with what a report of the stopping frame needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "db/common/db_error.h"
#include "db/storage/wal_record.h"

namespace db_engine {

// Why a scan stopped at good_end.
enum class WalStop : uint8_t {
  End,          // the bytes end there
  EndMark,      // an end mark (wal_record.h): older bytes may follow, unread
  ShortHeader,  // fewer than the kWalFrameHeader bytes of a header remain
  PastEnd,      // the frame's length runs past the end of the bytes
  CrcMismatch,  // the frame's text fails its CRC
  Unparsable,   // the CRC matches but the text does not parse
  OldFrame,     // an intact frame whose lsn does not grow: left from before
                // the log was restarted in place (wal.h)
};

// Where an intact frame lies in the bytes.
struct WalFramePos {
  uint64_t offset = 0;  // of the frame header
  uint32_t length = 0;  // of the record text
};

struct WalScanOptions {
  // base::kJsonPadding readable bytes follow the bytes (saves a copy per record).
  bool padded = false;
  // The floor of the damage rule when the first frame does not read
  // (later_intact_frames): the lsn in a staged snapshot's trailer, or 0.
  uint64_t first_floor = 0;
  // Fill WalScan::positions.
  bool positions = false;
};

// Result of scanning log bytes: the intact records, where they end and why.
struct WalScan {
  std::vector<WalRecord> records;
  // With WalScanOptions::positions, the frame of each record; empty otherwise.
  std::vector<WalFramePos> positions;
  uint64_t good_end = 0;  // offset just past the last intact frame
  WalStop stop = WalStop::End;
  // Intact frames behind an unreadable frame at good_end (PastEnd or
  // CrcMismatch) that prove the log damaged rather than torn
  // (later_intact_frames); 0 otherwise.
  uint64_t later_intact = 0;
  // The frame at good_end: its length field (PastEnd, CrcMismatch,
  // Unparsable, OldFrame), the CRC it stores and the CRC of its text
  // (CrcMismatch), its lsn (OldFrame) and the reader's text (Unparsable).
  uint32_t stop_length = 0;
  uint32_t stored_crc = 0;
  uint32_t actual_crc = 0;
  uint64_t stop_lsn = 0;
  std::string parse_error;
};

// Scans log bytes: frames are taken while kWalFrameHeader header bytes
// remain, the frame fits in the bytes, its CRC matches, its text parses and
// its lsn is above the previous frame's; the first frame that fails one of
// these ends the scan and gives its reason. When that frame does not read
// (PastEnd, CrcMismatch) the scan also counts later_intact, with the floor
// of the last record read, or `first_floor` when the first frame does not
// read. Frames are checked on several threads for a large log.
WalScan scan_wal(base::ByteView bytes, const WalScanOptions& options = {});

// scan_wal for the engine: a frame that fails only to parse is
// StorageCorruption "Corrupt WAL record: " + the reader's text; every other
// reason to stop is no error.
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
