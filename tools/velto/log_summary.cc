/*
 * Tallies the records of a scanned log by kind and works out what would be replayed, taking the
 * statements from the engine's plan and the transactions from a walk of its own.
 */
#include "velto/log_summary.h"

#include <unordered_set>

#include "db/engine/recovery.h"

namespace velto {

using db_engine::WalPayload;

LogSummary summarize_log(const std::vector<LogFrame>& frames) {
  LogSummary s;
  std::vector<db_engine::WalRecord> records;
  records.reserve(frames.size());
  for (const LogFrame& f : frames) {
    records.push_back(f.record);
    const auto& v = f.record.payload.v;
    if (std::holds_alternative<WalPayload::Begin>(v)) ++s.begin;
    if (std::holds_alternative<WalPayload::Sql>(v)) ++s.sql;
    if (std::holds_alternative<WalPayload::Commit>(v)) ++s.commit;
    if (std::holds_alternative<WalPayload::Rollback>(v)) ++s.rollback;
    if (std::holds_alternative<WalPayload::Checkpoint>(v)) ++s.checkpoint;
  }
  // The engine's own plan says which statements replay; the transactions
  // are those with a Commit after the last Checkpoint record.
  s.replay_statements = db_engine::committed_wal_replay_plan(records).size();
  // Stays 0 when there is no Checkpoint, so the whole log counts. For Begin, Commit, Checkpoint,
  // Begin, Commit the search stops at index 2, start becomes 3, and one transaction is left to
  // replay.
  size_t start = 0;
  for (size_t i = records.size(); i-- > 0;) {
    if (std::holds_alternative<WalPayload::Checkpoint>(records[i].payload.v)) {
      start = i + 1;
      break;
    }
  }
  // A set, so that a transaction id committed twice counts once.
  std::unordered_set<uint64_t> seen;
  for (size_t i = start; i < records.size(); ++i) {
    if (auto* c = std::get_if<WalPayload::Commit>(&records[i].payload.v)) seen.insert(c->txn_id);
  }
  s.replay_txns = seen.size();
  return s;
}

}  // namespace velto
