// Database: the state a VeltoDB handle owns, shared by the handle
// (velto_db.cc), the statement executors, the checkpoint (checkpoint.cc) and
// recovery (recovery.cc).
//
// Catalog sharing. Tables and indexes are held by shared_ptr; a savepoint
// keeps a copy of the two maps (pointers only), and every write goes through
// write_table()/write_index(), which copy a table or index first when a
// savepoint still shares it. ROLLBACK TO puts the saved maps back.
//
// Undo. Every row change of the running transaction (a version appended, a
// version marked deleted) is recorded in `undo`; undo_to(mark) reverses the
// changes after `mark` in reverse order, rows and index entries alike, so a
// failed statement, a failed autocommit transaction and ROLLBACK all cost
// what they changed, not a rebuild. Index entries follow every change
// incrementally; rebuild_table_indexes() gives the same entries from scratch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/engine/btree_index.h"
#include "db/engine/snapshot_memo.h"
#include "db/engine/table.h"
#include "db/engine/transaction_manager.h"
#include "db/engine/velto_db.h"
#include "db/sql/ast.h"
#include "db/storage/buffer_pool.h"
#include "db/storage/encryption.h"
#include "db/storage/file_env.h"
#include "db/storage/pager.h"
#include "db/storage/wal.h"

namespace db_engine {

struct BackgroundPromote;  // checkpoint.h

// The index plan of one statement's WHERE, kept with the prepared statement
// so that repeated executions skip planning. It is valid while the catalog's
// definitions are those it was made for (Database::catalog_version).
struct ScanPlanSlot {
  bool filled = false;
  uint64_t catalog_version = 0;
  const Expr* where = nullptr;
  // The planner's index scan; nullopt when no index applies.
  std::optional<IndexScan> plan;
  // The first key column the table lacks or whose type makes key equality
  // differ from `=` (the statement then scans once the key expressions up
  // to it have been evaluated); key_exprs.size() when there is none.
  size_t scan_at = 0;
  // The WHERE clause is exactly the index's equalities, one per column,
  // unqualified columns against parameters or literals joined by AND; then
  // key_cols holds each key column's position in the table.
  bool where_is_key = false;
  std::vector<size_t> key_cols;
};

struct PreparedStatement {
  std::string sql;
  std::vector<Statement> statements;
  // For texts of several statements: each statement's own text (its tokens
  // written back), which is what the log records for it. Empty otherwise.
  std::vector<std::string> statement_sql;
  // is_mutating of the whole text, worked out once.
  bool text_mutating = false;
  // One per statement; filled by the first execution that plans.
  mutable std::vector<ScanPlanSlot> scan_plans;
};

struct Catalog {
  std::map<std::string, std::shared_ptr<TableSchema>> tables;
  std::map<std::string, std::shared_ptr<BTreeIndex>> indexes;
};

struct SavepointRecord {
  std::string name;
  Catalog catalog;
  size_t pending_wal_len = 0;
  size_t undo_len = 0;
};

struct UndoEntry {
  enum class Op : uint8_t { Insert, Delete };
  Op op;
  std::string table;
  uint64_t incarnation;
  uint64_t row_id;
};

struct PendingSql {
  std::string sql;
  std::string params_json;
  bool definition = false;  // DDL: stays even when the transaction rolls back
};

// Lets the prepared-statement cache be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Database {
 public:
  Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Waits for a checkpoint step still running on a helper thread.
  ~Database();

  // Options, as given to open.
  std::string path;
  size_t page_size = 4096;
  std::shared_ptr<KeyProvider> key_provider;
  bool skip_fsync = false;
  bool replay_wal = true;
  bool auto_checkpoint = true;
  double auto_checkpoint_snapshot_ratio = AUTO_CHECKPOINT_SNAPSHOT_RATIO;
  bool background_promote = false;
  // VeltoDBOptions::open_check bound to the handle; set only while open runs.
  std::function<DbResult<void>()> open_check;
  std::shared_ptr<FileEnv> env_holder;  // keeps an injected environment alive
  FileEnv* env = nullptr;

  // Files (declared after the environment so they close before it goes).
  std::optional<Pager> pager;
  std::optional<BufferPool> buffer_pool;
  std::optional<WalManager> wal;
  // What pages 1.. hold, as the last successful checkpoint wrote it; null
  // when unknown (after open, or after a checkpoint that failed).
  std::shared_ptr<SnapshotMemo> snapshot_memo;
  // Length of the snapshot pages 1.. hold (0 for none), as loaded at open
  // or written by the last checkpoint; it sets the automatic checkpoint's
  // threshold.
  uint64_t snapshot_bytes = 0;
  CheckpointScratch checkpoint_scratch;
  // The last step of an automatic checkpoint, running on a helper thread
  // (background_promote); it uses the page file and checkpoint_scratch
  // until finish_background_promote() has waited for it.
  std::unique_ptr<BackgroundPromote> pending_promote;

  std::optional<uint64_t> current_txn;
  std::vector<PendingSql> pending_wal;
  std::vector<SavepointRecord> savepoints;
  Catalog catalog;
  TransactionManager txn_manager;
  std::unordered_map<std::string, std::shared_ptr<const PreparedStatement>, TextHash,
                     std::equal_to<>>
      prepared;
  std::vector<UndoEntry> undo;
  // Grows whenever table or index definitions may have changed (every DDL
  // statement, ROLLBACK TO): cached scan plans of an older value are stale.
  uint64_t catalog_version = 0;
  // The plan slot of the statement being executed, if it has one.
  ScanPlanSlot* scan_plan = nullptr;
  // Reused for the key of an index lookup (keys rarely fit a short string).
  mutable EncodedKey lookup_key;
  // Reused for the names a read by key looks up (see VeltoDB::read_by_key).
  mutable std::string key_read_table, key_read_index;

  // --- execution (velto_db.cc) ---
  // The parsed statements of `sql`, from the cache when it holds the text.
  DbResult<std::shared_ptr<const PreparedStatement>> prepare(std::string_view sql);
  // Runs every statement of `sql`, then the automatic checkpoint, then any
  // log sync still owed (see commit_durably).
  DbResult<QueryResult> execute_internal(std::string_view sql, std::span<const Value> params,
                                         bool log);

  // --- catalog access ---
  const TableSchema* table(const std::string& name) const;
  // The table, copied first if a savepoint shares it; nullptr if absent.
  TableSchema* write_table(const std::string& name);
  BTreeIndex* write_index(const std::string& name);
  // Names of the indexes whose table is `table`, in name order.
  std::vector<std::string> index_names_of(const std::string& table) const;
  uint64_t new_incarnation() { return ++last_incarnation_; }

  // --- index maintenance ---
  // The key of `values` for `index`: the values at the positions of the
  // index's column names in the table's columns (unknown names are skipped).
  static EncodedKey row_key(const BTreeIndex& index, const TableSchema& table, const Row& values);
  // Adds a live version to every index of its table. On a refusal the entries
  // already added for it are removed again and the index's text is returned.
  std::optional<std::string> index_row(const TableSchema& table, const VersionedRow& row);
  void unindex_row(const TableSchema& table, const VersionedRow& row);
  void rebuild_table_indexes(const std::string& table);
  void rebuild_all_indexes();

  // --- row changes of the running transaction ---
  // Appends a version created by `txn` and records it for undo.
  VersionedRow& append_version(TableSchema& table, Row values, uint64_t txn);
  // Marks a version deleted by `txn`, drops its index entries, records it.
  void mark_deleted(TableSchema& table, VersionedRow& row, uint64_t txn);
  // Reverses the recorded changes after `mark`, newest first.
  void undo_to(size_t mark);
  // Undoes every row change of the running transaction (whose changes are
  // the ones recorded in `undo`).
  void rollback_txn_rows();
  // Removes dead versions when no transaction is active and no backup is
  // pinned; see the .cc.
  void prune_dead_mvcc_rows();
  // Backups whose snapshot may still need dead versions (backup.h).
  uint32_t backup_pins = 0;

  // --- durability (log appends honour skip_fsync) ---
  DbResult<void> log(WalPayload payload, bool force);
  // Makes a Commit record just written durable: forces the log now, or, when
  // the log has reached the size at which the automatic checkpoint runs at
  // the end of this call, leaves the sync owed. A checkpoint that gets as
  // far as emptying the log has made the commit durable by itself (its
  // snapshot, already on disk, holds the transaction), so the log's bytes
  // need never reach the disk; execute_internal forces the log before it
  // returns when no checkpoint did so. Nothing is acknowledged before it is
  // durable either way.
  DbResult<void> commit_durably();
  // Before a transaction's records are appended: when commit_durably may
  // leave the sync owed, the log holds them in memory (WalManager::
  // hold_writes), so that a checkpoint that follows never writes them.
  void hold_log_for_commit();
  // After a commit that failed: what the log holds is written as usual.
  void release_log_hold();
  // A sync owed for a Commit record of the running call.
  bool commit_sync_owed = false;
  // Inside a commit group (VeltoDB::begin_commit_group): commits leave the
  // log's sync to the group's end, which owes it once group_sync_owed is set.
  bool commit_group = false;
  bool group_sync_owed = false;
  // max(AUTO_CHECKPOINT_WAL_BYTES, ratio x snapshot_bytes).
  uint64_t auto_checkpoint_log_bytes() const { return auto_checkpoint_log_bytes(snapshot_bytes); }
  // The same for a snapshot of `snapshot_len` bytes.
  uint64_t auto_checkpoint_log_bytes(uint64_t snapshot_len) const;

  // Recovery steps of open (recovery.cc) and checkpointing (checkpoint.cc).
  DbResult<void> load_snapshot();
  DbResult<void> replay_log();
  // A checkpoint asked for (and the one at open): the log file is cut to
  // its Checkpoint record. The automatic one reuses the file's blocks.
  DbResult<void> checkpoint();
  DbResult<void> maybe_auto_checkpoint();

 private:
  // The index in `slot`, copied first if a savepoint shares it.
  static BTreeIndex& own_index(std::shared_ptr<BTreeIndex>& slot);
  DbResult<QueryResult> execute_statements(std::string_view sql, std::span<const Value> params,
                                           bool log);
  uint64_t last_incarnation_ = 0;
};

// The state behind a handle, for the engine's own code and its tests,
// benchmarks and fuzz targets; nothing above the engine includes this header.
// The unique index a table's PRIMARY KEY creates is named this prefix and
// the table's name.
inline constexpr std::string_view kPrimaryKeyIndexPrefix = "__pk_";

Database& state_of(VeltoDB& handle);
const Database& state_of(const VeltoDB& handle);

}  // namespace db_engine
