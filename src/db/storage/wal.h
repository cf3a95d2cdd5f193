// WalManager: the write-ahead log beside the database file, a logical redo
// log of SQL text: a sequence of frames (wal_record.h) with no file header.
//
// Contract:
//  - log_path_for("store.db") == "store.db.wal", log_path_for("store") == "store.wal".
//  - open() creates the log if missing (and syncs its directory), reads it,
//    and continues the sequence after the last readable record. A damaged or
//    incomplete tail is cut off (and the cut synced) before anything is
//    appended, so new records always follow the last good frame. A damaged
//    frame followed by intact later records that vouch for it
//    (later_intact_frames) is no tail: open fails with log_damaged() and
//    leaves the file as it is.
//  - The log is opened without following a symbolic link at its path: a
//    link there fails open (log_is_link()) and nothing is read or written
//    through it. A log whose first record names another page file than
//    `store` fails open (log_of_another_store()) and is left as it is.
//  - Every record but Sql carries the offset where the file's data ended at
//    the last completed sync ("synced", wal_record.h), and a record written
//    at offset 0 carries the store identity given to open() or
//    set_store_id(), if any.
//  - append() returns the record's lsn. Records that cannot end a
//    transaction (Begin, Sql) appended without `sync` may be held in memory
//    and are written, in order, together with the next record that is synced
//    or that is a Commit, Rollback or Checkpoint (and before read_all,
//    truncate, flush or destruction). With `sync` the data is forced once
//    (fdatasync) after the write. After a failed write the file is cut back to
//    its last good end and the unwritten records are dropped.
//  - read_all() returns the records of every intact frame up to the first
//    incomplete frame or checksum mismatch; a frame whose checksum matches but
//    whose text does not parse is StorageCorruption "Corrupt WAL record: ...".
//  - truncate() empties the log and syncs it (data and metadata); next_lsn()
//    keeps growing across truncations.
//  - restart(first, reuse_limit) empties the log and appends `first`, with
//    one sync; it returns the record's lsn. A crash leaves either the old
//    log, an empty one, or the single new record. A file of at most
//    `reuse_limit` bytes keeps its blocks (below); a longer one, or any with
//    a limit of 0, is cut to the new record.
//  - File failures are Io. The FileEnv must outlive the WalManager.
//
// Reuse of the file. Emptying a file and growing it again costs far more
// than overwriting blocks it already has: the truncation itself must be
// synced, and every sync after an append into new blocks also commits the
// file system's metadata. So restart() (while the file is at most its
// `reuse_limit` bytes) does not shorten the file: it writes `first` at offset
// 0 over the old frames and syncs the data only. Whatever follows the last
// record written is left from before, and the log must end there:
//  - every write that leaves old bytes after it is followed, in the same
//    write, by an end mark (a frame header whose length runs past the end of
//    any file), which ends a scan like an incomplete frame;
//  - if a crash keeps a record but loses the end mark after it, the old
//    bytes there are either no frame (the length or CRC does not fit) or an
//    intact frame from before the restart, whose lsn is below that of the
//    record before it; a scan stops at a frame whose lsn does not grow
//    (wal_record.h).
// That holds because every record written after a restart has a higher lsn
// than every frame written before it, within one WalManager; open() cuts the
// file after its last good frame, so old bytes never outlive the handle that
// wrote them (a reopened log that reads as empty starts again at lsn 1).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "db/common/db_error.h"
#include "db/storage/file_env.h"
#include "db/storage/wal_record.h"
#include "db/storage/wal_scan.h"

namespace db_engine {

// The log path for a database path (the extension rule above).
std::string log_path_for(std::string_view db_path);

// Io (ELOOP) "Log is a symbolic link: PATH (...)".
DbError log_is_link(const std::string& log_path);
// StorageCorruption "Log belongs to another page file: ...".
DbError log_of_another_store(const std::string& log_path, const StoreId& log_store,
                             const StoreId& page_store);

class WalManager {
 public:
  // `first_floor`: the lsn of the Checkpoint record of a restart that may
  // have been interrupted (0: none), for the damage rule (wal_scan.h).
  // `store`: the identity of the page file (none for a page file made
  // before page files had one).
  static DbResult<WalManager> open(FileEnv& env, std::string_view db_path, uint64_t first_floor = 0,
                                   std::optional<StoreId> store = std::nullopt);

  WalManager(WalManager&&) noexcept;
  WalManager& operator=(WalManager&&) noexcept;
  ~WalManager();

  DbResult<uint64_t> append(const WalPayload& payload, bool sync);
  DbResult<std::vector<WalRecord>> read_all();
  DbResult<void> truncate();
  DbResult<uint64_t> restart(const WalPayload& first, uint64_t reuse_limit = kRecycleLimit);
  // Writes records held in memory (no sync).
  DbResult<void> flush();
  // Writes records held in memory and forces the file's data (fdatasync).
  DbResult<void> sync();
  // Until the next sync(), synced append, restart(), truncate(), read_all()
  // or release_writes(), records are held in memory even when they end a
  // transaction (up to kRecycleLimit bytes; beyond that they are written as
  // usual, still without a sync). For a commit that a checkpoint is about to
  // make durable: the restart drops them unwritten, and if the checkpoint
  // does not happen, sync() writes and forces them.
  void hold_writes() { held_ = true; }
  // Ends hold_writes(); what it held is written with the next write.
  void release_writes() { held_ = false; }

  // The identity written into the record at offset 0 from now on.
  void set_store_id(std::optional<StoreId> store) { store_ = store; }
  // The identity the first record read at open carries, if any.
  const std::optional<StoreId>& opened_store() const { return opened_store_; }
  // Whether open() read no record.
  bool opened_empty() const { return opened_empty_; }

  const std::string& path() const { return path_; }
  uint64_t next_lsn() const { return next_lsn_; }
  // Bytes of the log, framing included: the file plus records held in memory.
  uint64_t size() const { return file_end_ + pending_.size(); }

  // Pending records are written once they reach this many bytes.
  static constexpr size_t kPendingLimit = size_t(1) << 18;
  // restart()'s default reuse limit. A longer file (left by a very large
  // transaction) is cut back to empty so that it does not keep its space; the
  // automatic checkpoint passes a limit that follows its own threshold, since
  // a log that reached the threshold reaches it again.
  static constexpr uint64_t kRecycleLimit = uint64_t(8) << 20;

 private:
  WalManager(std::string path, std::unique_ptr<File> file)
      : path_(std::move(path)), file_(std::move(file)) {}
  DbResult<void> write_pending();
  // Frames a record into pending_ with what it carries after its payload.
  DbResult<uint64_t> frame(const WalPayload& payload);
  // Empties the file and forgets records held in memory (no sync).
  DbResult<void> cut_to_empty();

  std::string path_;
  std::unique_ptr<File> file_;
  uint64_t next_lsn_ = 1;
  uint64_t file_end_ = 0;     // end of the last record written
  uint64_t file_length_ = 0;  // length of the file (old bytes may follow file_end_)
  std::string pending_;       // framed records not yet written
  bool held_ = false;         // hold_writes() is in force
  uint64_t synced_end_ = 0;   // file_end_ at the last completed sync
  std::optional<StoreId> store_;
  std::optional<StoreId> opened_store_;
  bool opened_empty_ = true;
  // The records open() read, handed to the first read_all() if nothing was
  // written in between (recovery reads the whole log right after open).
  std::optional<std::vector<WalRecord>> opened_records_;
};

}  // namespace db_engine
