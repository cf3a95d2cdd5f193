// Recovery: what open does after the files are open. The page file's
// snapshot is settled first (a staged snapshot left by an interrupted
// checkpoint is finished or discarded, see checkpoint.h), then the last
// catalog snapshot is loaded and the indexes rebuilt, then the SQL of the
// transactions that committed after that snapshot is replayed from the log.
//
// committed_wal_replay_plan: only the records after the last Checkpoint
// record count; each transaction's Sql records are replayed, in log order,
// at the place of its (first) Commit record; transactions that rolled back
// or never committed contribute nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/sql/db_error.h"
#include "db/storage/wal_record.h"

namespace db_engine {

class Database;
class VeltoDB;

struct ReplayEntry {
  uint64_t lsn = 0;
  std::string sql;
  std::string params_json;
  bool operator==(const ReplayEntry&) const = default;
};

std::vector<ReplayEntry> committed_wal_replay_plan(const std::vector<WalRecord>& records);

// Dead row versions are pruned after every this many replayed statements.
inline constexpr size_t REPLAY_PRUNE_INTERVAL = 100;

// Settles the page file (an interrupted checkpoint's staged snapshot) with
// the given log records, then loads the snapshot into `db` (tables, index
// definitions, counters) and rebuilds every index. A page file without a
// snapshot (one page, or a page 1 holding length 0) leaves the catalog empty.
DbResult<void> load_snapshot(Database& db, const std::vector<WalRecord>& records);

// Replays the plan of `records` through execute_internal with logging off,
// pruning dead versions after every REPLAY_PRUNE_INTERVAL-th statement, then
// checkpoints when auto_checkpoint is set and `records` is not empty.
DbResult<void> replay_log(VeltoDB& handle, const std::vector<WalRecord>& records);

// The whole recovery step of open: reads the log, load_snapshot, and (when
// replay_wal is set) replay_log.
DbResult<void> recover(VeltoDB& handle);

}  // namespace db_engine
