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

#include "db/common/db_error.h"
#include "db/storage/wal_record.h"

namespace db_engine {

class Database;

struct ReplayEntry {
  uint64_t lsn = 0;
  std::string sql;
  std::string params_json;
  bool operator==(const ReplayEntry&) const = default;
};

// The plan takes the texts out of `records` (moved) when given an rvalue.
std::vector<ReplayEntry> committed_wal_replay_plan(std::vector<WalRecord>&& records);
std::vector<ReplayEntry> committed_wal_replay_plan(const std::vector<WalRecord>& records);

// Dead row versions are pruned after every max(this, rows / 4) replayed
// statements.
inline constexpr size_t REPLAY_PRUNE_INTERVAL = 100;

// The recovery steps of open, which VeltoDB::open runs in this order on the
// freshly built handle (files open, catalog empty); a failure makes open
// fail, and the files are left as they are except for the settling of a
// staged snapshot. load_snapshot settles a staged snapshot (checkpoint.h), then
// loads pages 1..n (tables, index definitions, counters) and rebuilds every
// index; a page file of one page, or whose page 1 holds length 0, leaves the
// catalog empty. replay_log (when replay_wal is set) replays the plan of the
// log with logging off, pruning dead versions as REPLAY_PRUNE_INTERVAL
// says, then runs the open check (once, if set: VeltoDBOptions::open_check),
// then checkpoints when auto_checkpoint
// is set and the log held any record.
DbResult<void> load_snapshot(Database& db);
DbResult<void> replay_log(Database& db);
// Database::load_snapshot() and Database::replay_log() call these.

}  // namespace db_engine
