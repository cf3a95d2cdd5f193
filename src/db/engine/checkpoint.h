// Checkpoint: the whole catalog (tables with every row version, index
// definitions, transaction counters) is written as one JSON snapshot
// (catalog_snapshot.h), sealed when the handle has a KeyProvider, into
// pages 1..n of the page file, and the log is emptied.
//
// Finished layout: page 0 is the header; the snapshot bytes B fill the
// payloads of pages 1..n, n = max(1, ceil(len(B) / (page_size - 16))), each
// page stamped with its id and payload CRC; page 1 carries len(B) as u32 LE
// at bytes 12..16; the file ends after page n. The log then holds a single
// Checkpoint record. A snapshot of 4 GiB or more cannot be described by that
// length field and is refused with StorageCorruption before anything is
// written.
//
// The switch from the old snapshot to the new one is atomic, within the two
// files the store owns, and writes only the pages that change:
//   1. The new text is assembled from pieces: text written anew, and ranges
//      of the old snapshot text for the row versions that have not changed
//      since the last checkpoint (the handle's SnapshotMemo says where they
//      lie). Page k of the new snapshot is left alone when it would hold the
//      bytes it holds already; pages past the old snapshot's last page are
//      written in place at once (nothing reads them until page 1 says so);
//      the images of the other changed pages (page 1 whenever the length
//      changes) are written to a staging area past the current end of the
//      file and past page n, each carrying the id of the page it replaces,
//      followed by a trailer that records the snapshot length, the log
//      sequence number X the coming Checkpoint record will carry (the log's
//      next_lsn), where the staging area starts, how many images it holds,
//      the page count n, how long the file was before, and a CRC over the
//      staged headers; the trailer's own CRC closes it. Sync. (A file
//      without a page 1 first gets an empty page 1, synced, so that no hole
//      ever stands where page 1 is read.)
//   2. The log is emptied and the Checkpoint record (lsn X) appended; sync.
//   3. The staged images are written into their pages; sync.
//   4. The file is truncated to n + 1 pages. This is not synced: the cut
//      only gives space back. If a crash loses it, what it cut is either
//      the staged copy, intact and current (open writes the same images
//      into place again and cuts it then), or pages that no longer verify
//      as a staged copy because a later checkpoint wrote over them (then
//      pages 1..n, synced in step 3, are current and open ignores the
//      pages after them). A later checkpoint's own staging sync comes
//      before its log restart, so a resurrected staged copy is never taken
//      for a newer one.
// With the handle's background_promote, an automatic checkpoint (and the
// one at open after a replay) runs steps 3 and 4 on a helper thread and
// returns after step 2: its transaction is
// durable by then, and a crash during steps 3-4 leaves the staged copy for
// open to finish. The handle touches neither the page file nor the
// checkpoint's buffers until the next checkpoint (or its drop) has waited
// for the thread. A failure there is not reported: the staged copy stays
// in the file, and the next checkpoint settles it before anything else
// (its failure to do so is reported then).
//
// Whether the staged copy or pages 1..n hold the current snapshot is decided
// by the log alone: every record written before the checkpoint has an lsn
// below X and every record written after step 2 began has one at or above X.
// So a complete, checksum-valid staged copy is current exactly when the log
// is empty or its first record's lsn is at least X (this also covers a crash
// between the truncation and the Checkpoint record, and a checkpoint that
// failed after the truncation while the handle went on logging). Then open
// (and the next checkpoint, before it writes anything) finishes steps 3-4;
// otherwise the old pages 1..n_old are current (the pages written past them
// are never read) and the file is cut back to its prior length. The log is
// replayed only after this settling, so its transactions are never applied
// twice: before X they belong to the old snapshot, after X to the new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "db/common/db_error.h"
#include "db/storage/file_env.h"
#include "db/storage/wal_record.h"

namespace db_engine {

class Database;

// Largest snapshot the u32 length field of page 1 can describe.
inline constexpr uint64_t MAX_SNAPSHOT_BYTES = 0xFFFFFFFFull;

// Pages per block when images are read and written.
size_t pages_per_block(size_t page_size);

// How step 2 starts the log over.
enum class LogRestart {
  // Over the old frames, keeping the file's blocks (wal.h): for the
  // automatic checkpoint, which a full log triggers again and again.
  Reuse,
  // Cutting the file to the Checkpoint record, so that no earlier record
  // stays in it: for checkpoints a caller asks for (after destroying an
  // account, say) and the one at open.
  Cut,
};

// Where steps 3-4 run when the handle has background_promote.
enum class Promote {
  InPlace,     // before run_checkpoint returns: checkpoints a caller asks for
  Background,  // on a helper thread: the automatic one, and the one at open
};

// The checkpoint of `db` (the steps above); Database::checkpoint(),
// maybe_auto_checkpoint() and the replay at open call it. `max_len` is
// lowered only by tests.
DbResult<void> run_checkpoint(Database& db, LogRestart restart = LogRestart::Cut,
                              uint64_t max_len = MAX_SNAPSHOT_BYTES,
                              Promote promote = Promote::InPlace);

// Steps 3-4 of an automatic checkpoint running on a helper thread.
struct BackgroundPromote {
  std::thread thread;
  std::optional<DbError> failure;  // written by the thread before it ends
};

// Waits for the helper thread of the last automatic checkpoint, if one
// runs, and opens the pager again on the file it cut. A failure of the
// thread leaves a staged copy for the next checkpoint to settle and is not
// returned; only reopening the pager can fail here.
DbResult<void> finish_background_promote(Database& db);

// A complete staging area found at the end of a page file.
struct StagedSnapshot {
  uint64_t snapshot_len = 0;
  uint64_t lsn = 0;             // X
  uint64_t first_page = 0;      // where the first staged image lies
  uint64_t page_count = 0;      // staged images
  uint64_t snapshot_pages = 0;  // n, the pages of the new snapshot
  uint64_t prior_len = 0;       // file length before the checkpoint wrote
  // Images carry the ids of the pages they replace (only pages that change
  // are staged); otherwise image i is page i + 1 of all n.
  bool sparse = true;
};

// Reads the trailer at the end of `file` and checks the staged images
// (ids, payload CRCs, header CRC). nullopt when there is no complete staged
// copy; I/O failures are returned.
DbResult<std::optional<StagedSnapshot>> find_staged_snapshot(File& file, size_t page_size);
// The rule above: the log is empty or its first record's lsn is at least X.
bool staged_snapshot_is_current(const StagedSnapshot& staged,
                                const std::vector<WalRecord>& records);
// Finishes (current) or cuts off (stale) a staged copy left at the end of the
// page file; reads the log only when one is found. Nothing to do otherwise.
DbResult<void> settle_staged_snapshot(Database& db);

}  // namespace db_engine
