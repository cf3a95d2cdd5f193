// VeltoDB: the embedded SQL database handle. A caller opens it on a file path,
// runs SQL text (optionally with positional parameters, $1 being the first)
// and gets back a QueryResult or a DbError. The handle owns all of its
// database: the in-memory MVCC tables and their secondary indexes, the
// transaction bookkeeping, the prepared-statement cache, the page file, the
// buffer pool and the write-ahead log. Committed changes reach the log as SQL
// text, and a commit is durable before the call that made it returns (unless
// skip_fsync): the log is forced at the commit, except when the commit fills
// the log to the automatic checkpoint's threshold; then the checkpoint that
// follows in the same call makes it durable (its snapshot holds the
// transaction), and the log is forced before the call returns if no checkpoint
// emptied it. Inside a commit group the force waits for
// end_commit_group() (below).
//
// Single-threaded: the caller serialises all use of one handle. Dropping the
// handle closes its files without a checkpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/common/db_error.h"
#include "db/sql/value.h"

namespace db_engine {

class KeyProvider;  // source of the 32-byte snapshot key (storage layer)
class FileEnv;      // file environment of the storage layer
class Database;     // the handle's internal state (engine-private)
class VeltoDB;

// The automatic checkpoint's threshold: the larger of these bytes of log and
// this multiple of the snapshot's length (VeltoDBOptions below).
inline constexpr uint64_t AUTO_CHECKPOINT_WAL_BYTES = 262144;
inline constexpr double AUTO_CHECKPOINT_SNAPSHOT_RATIO = 1.5;

struct VeltoDBOptions {
  // The database page file; the log lives beside it.
  std::string path;
  uint32_t page_size = 4096;
  // Buffer pool capacity in pages; open uses the larger of this and 4.
  size_t buffer_pool_pages = 256;
  // Absent: the catalog snapshot is stored in plain.
  std::shared_ptr<KeyProvider> key_provider;
  // Log appends and checkpoints never force data to the disk.
  bool skip_fsync = false;
  // Replay the committed part of the log when opening.
  bool replay_wal = true;
  // Checkpoint automatically (after large logs, and after a replay).
  bool auto_checkpoint = true;
  // The automatic checkpoint runs once the log holds at least
  // max(AUTO_CHECKPOINT_WAL_BYTES, ratio x the length of the snapshot the
  // page file holds). A checkpoint rewrites about the whole snapshot (twice:
  // staged, then in place) when the rows it prunes lie early in it, so
  // scaling the threshold with the snapshot caps what checkpoints write per
  // logged byte at about 1 + 2 / ratio; the price is a longer replay after a
  // crash (at most ratio x the snapshot of log).
  double auto_checkpoint_snapshot_ratio = AUTO_CHECKPOINT_SNAPSHOT_RATIO;
  // An automatic checkpoint hands its last step (writing the staged pages
  // into place, syncing them and cutting the staging area off; checkpoint.h)
  // to a helper thread and returns once the new snapshot and the log's
  // restart are durable; the next checkpoint, and dropping the handle, wait
  // for it. The file environment must then allow two of its files to be
  // used from two threads at once, as the POSIX one does.
  bool background_promote = false;
  // File environment for every file the database touches; null means the
  // real POSIX file system. Tests pass a fault-injecting one.
  std::shared_ptr<FileEnv> file_env;
  // Runs once the snapshot is loaded and the log replayed in memory, before
  // open writes anything of its own (the checkpoint after a replay); its
  // error fails open and leaves the files as they were. It may read with
  // execute_internal(sql, params, false). Open has taken the store's lock
  // and settled an interrupted checkpoint before it runs.
  std::function<DbResult<void>(VeltoDB&)> open_check;
};

// The result of every execution. DDL and transaction control give an empty
// result; SELECT fills columns and rows; INSERT/UPDATE/DELETE set
// rows_affected (rows inserted, or rows matched by UPDATE/DELETE).
struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  uint64_t rows_affected = 0;
};

inline constexpr size_t PREPARED_CACHE_CAPACITY = 1024;

class VeltoDB {
 public:
  // Opens the page file, the buffer pool and the log at options.path, then
  // recovers (recovery.h): settles a checkpoint a crash interrupted, loads
  // the last catalog snapshot, replays the committed part of the log, runs
  // open_check, and checkpoints when the replay found records (with
  // auto_checkpoint).
  static DbResult<std::unique_ptr<VeltoDB>> open(VeltoDBOptions options);

  ~VeltoDB();
  VeltoDB(const VeltoDB&) = delete;
  VeltoDB& operator=(const VeltoDB&) = delete;

  // Runs every statement of `sql` in order, stopping at the first failure;
  // returns the last statement's result.
  DbResult<QueryResult> execute(std::string_view sql);
  DbResult<QueryResult> execute_params(std::string_view sql, const std::vector<Value>& params);

  // Reads one row by its primary key without a statement: the live version
  // of `table`'s row whose primary key columns hold `key` (in the key's
  // column order), as a SELECT of this handle would see it now (inside an
  // open transaction, with that transaction's changes). Calls `take` with
  // the row's values in column order (they are valid during the call only)
  // and returns true, or returns false when there is no such row. Fails when
  // the table is missing, when it has no primary key of key.size() columns,
  // or when a key value is not a Boolean, an integer, a Text or a Blob
  // (kinds whose key equality is the equality of `=`).
  DbResult<bool> read_by_key(std::string_view table, std::span<const Value> key,
                             const std::function<void(std::span<const Value>)>& take) const;

  // Writes the catalog snapshot into the page file and cuts the log to its
  // Checkpoint record (checkpoint.h).
  DbResult<void> checkpoint();
  // Bytes of log at which the automatic checkpoint runs (see the option).
  uint64_t auto_checkpoint_log_bytes() const;
  // Bytes the log holds now, framing included.
  uint64_t log_bytes() const;

  // Commit groups: between begin_commit_group() and end_commit_group(),
  // COMMIT (and autocommitted changes) write their records to the log but
  // leave its sync to end_commit_group(), which forces the log once for all
  // of them; a checkpoint that runs meanwhile makes them durable by itself.
  // Nothing committed in a group is durable before end_commit_group()
  // returns success, so a caller acknowledges none of it before then. If
  // the sync fails, the group's transactions stay applied in memory and may
  // or may not be on disk: the caller treats them as not written (and writes
  // them again later; the store's writes are idempotent).
  void begin_commit_group();
  DbResult<void> end_commit_group();

  // True while an explicit transaction (BEGIN ... COMMIT/ROLLBACK) is open.
  bool in_transaction() const;

  // Engine-internal entry points (checkpoint, recovery, tests).
  // `log` is false only while recovery replays the log: nothing is then
  // written to the log and no automatic checkpoint is taken.
  DbResult<QueryResult> execute_internal(std::string_view sql, const std::vector<Value>& params,
                                         bool log);

 private:
  explicit VeltoDB(std::unique_ptr<Database> db);
  // The state is reached only through the methods above, and, inside the
  // engine, through state_of() (database.h).
  friend Database& state_of(VeltoDB& handle);
  friend const Database& state_of(const VeltoDB& handle);
  std::unique_ptr<Database> db_;
};

}  // namespace db_engine
