// WalManager: the write-ahead log beside the database file, a logical redo
// log of SQL text. The file is a sequence of frames with no file header:
//   u32 LE length L | u32 LE CRC-32 of the text | L bytes of compact JSON
// The JSON is {"lsn":N,"payload":{"<Alternative>":{fields in order}}}.
//
// Contract:
//  - log_path_for("store.db") == "store.db.wal", log_path_for("store") == "store.wal".
//  - open() creates the log if missing (and syncs its directory), reads it,
//    and continues the sequence after the last readable record. A damaged or
//    incomplete tail is cut off (and the cut synced) before anything is
//    appended, so new records always follow the last good frame.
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
//  - File failures are Io. The FileEnv must outlive the WalManager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "db/sql/db_error.h"
#include "db/storage/file_env.h"

namespace db_engine {

struct WalPayload {
  struct Begin {
    uint64_t txn_id = 0;
  };
  struct Sql {
    uint64_t txn_id = 0;
    std::string sql;
    std::string params_json;  // JSON array text of the parameters, "[]" for none
  };
  struct Commit {
    uint64_t txn_id = 0;
  };
  struct Rollback {
    uint64_t txn_id = 0;
  };
  struct Checkpoint {
    uint64_t lsn = 0;
  };
  std::variant<Begin, Sql, Commit, Rollback, Checkpoint> v;

  // Name of the alternative as written in the record JSON ("Begin", ...).
  std::string_view name() const;
};

struct WalRecord {
  uint64_t lsn = 0;
  WalPayload payload;
};

// The compact JSON text of a record, and its reading (errors are the JSON
// reader's description of the fault).
DbResult<std::string> wal_record_to_json(const WalRecord& record);
DbResult<WalRecord> wal_record_from_json(std::string_view text);

// Result of scanning log bytes: the intact records and where they end.
struct WalScan {
  std::vector<WalRecord> records;
  uint64_t good_end = 0;  // offset just past the last intact frame
};
// Scans log bytes with the damaged-tail rule (no file access).
DbResult<WalScan> scan_wal_bytes(base::ByteView bytes);

// The log path for a database path (the extension rule above).
std::string log_path_for(std::string_view db_path);

class WalManager {
 public:
  static constexpr size_t kFrameHeader = 8;

  static DbResult<WalManager> open(FileEnv& env, std::string_view db_path);

  WalManager(WalManager&&) noexcept;
  WalManager& operator=(WalManager&&) noexcept;
  ~WalManager();

  DbResult<uint64_t> append(const WalPayload& payload, bool sync);
  DbResult<std::vector<WalRecord>> read_all();
  DbResult<void> truncate();
  // Writes records held in memory (no sync).
  DbResult<void> flush();

  const std::string& path() const { return path_; }
  uint64_t next_lsn() const { return next_lsn_; }
  // Bytes of the log, framing included: the file plus records held in memory.
  uint64_t size() const { return file_end_ + pending_.size(); }

 private:
  WalManager(std::string path, std::unique_ptr<File> file) : path_(std::move(path)), file_(std::move(file)) {}
  DbResult<void> write_pending();

  std::string path_;
  std::unique_ptr<File> file_;
  uint64_t next_lsn_ = 1;
  uint64_t file_end_ = 0;  // length of the file as this log wrote it
  base::Bytes pending_;    // framed records not yet written
};

}  // namespace db_engine
