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
  ZeroFill,     // a header of length 0, which no record has: zeros where the
                // file grew and its data never reached the disk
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
  // Intact frames behind an unreadable frame at good_end (PastEnd,
  // CrcMismatch or ZeroFill) that prove the log damaged rather than torn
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
// (PastEnd, CrcMismatch, ZeroFill) the scan also counts later_intact, with
// the floor of the last record read, or `first_floor` when the first frame
// does not read. Frames are checked on several threads for a large log.
WalScan scan_wal(base::ByteView bytes, const WalScanOptions& options = {});

// scan_wal for the engine: a frame that fails only to parse is
// StorageCorruption "Corrupt WAL record: " + the reader's text; every other
// reason to stop is no error.
DbResult<WalScan> scan_wal_bytes(base::ByteView bytes, bool padded = false,
                                 uint64_t first_floor = 0);

// The damage rule. A commit is acknowledged once a sync after it returned,
// and a crash can change only what was written since the last completed
// sync: the last write may be torn, and the writes since that sync may
// reach the disk in any order, some of them lost (as zeros where the file
// grew, or the older bytes the file held there). What follows a frame that
// does not read may therefore be intact records that were never
// acknowledged, or bytes left from before the log was restarted in place,
// whose lsns are below every record written since. That frame is damage to
// acknowledged records only if it lies in bytes that had been synced; an
// intact record behind it says so when its "synced" offset (wal_record.h)
// lies beyond the frame: those bytes were on the disk before the record was
// written. A log written before records carried "synced" vouches as it did
// then: every record without it (but Sql records where other records of the
// log carry it) says that everything before it was acknowledged.
//
// Returns how many intact frames (lsn above `floor`) follow the unreadable
// frame at `stop`, when at least one of them vouches for it, and 0 when none
// does: then the frame and what follows is a tail a crash can leave.
// `synced_before`: a record before `stop` carries "synced". Every offset is
// tried (a damaged length field hides where the next frame starts) and each
// frame found is followed by the chain of frames after it. When the first
// frame does not read there is no record to take the floor from: a restart
// in place whose first write was torn leaves older frames of any lsn behind
// it, so the floor is then the lsn of the Checkpoint record the last restart
// wrote, which the page file knows (its staged snapshot's trailer,
// checkpoint.h); without a restart in progress there are no older frames
// and the floor is 0.
uint64_t later_intact_frames(base::ByteView bytes, uint64_t stop, uint64_t floor,
                             bool synced_before = false);

// StorageCorruption "Log is damaged at offset N: M later records are intact
// (...)".
DbError log_damaged(uint64_t offset, uint64_t later_intact);

}  // namespace db_engine
