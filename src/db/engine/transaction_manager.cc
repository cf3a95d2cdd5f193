/*
 * Hands out transaction ids, keeps a snapshot for each open transaction and decides which row
 * versions a snapshot sees. begin stores the snapshot; commit and rollback drop it, and only
 * commit records the id as committed.
 */
#include "db/engine/transaction_manager.h"

#include <algorithm>

namespace db_engine {

bool Snapshot::in_active(uint64_t id) const {
  return std::find(active.begin(), active.end(), id) != active.end();
}

bool Snapshot::is_visible(const VersionedRow& row,
                          const std::unordered_set<uint64_t>& committed) const {
  uint64_t c = row.created_txn;
  // `committed` may have grown since the snapshot, so membership alone is not enough: the id must
  // also be within max_committed and not have been active then.
  bool created = c == txn_id || (c <= max_committed && !in_active(c) && committed.count(c) != 0);
  if (!created) return false;
  if (!row.deleted_txn) return true;
  uint64_t d = *row.deleted_txn;
  if (d == txn_id) return false;
  if (d > max_committed) return true;
  if (in_active(d)) return true;
  if (committed.count(d) != 0) return false;
  return true;  // deleted by a transaction that never committed
}

uint64_t TransactionManager::begin() {
  uint64_t id = next_txn_id++;
  ActiveTransaction t;
  t.id = id;
  t.snapshot.txn_id = id;
  t.snapshot.max_committed = max_committed;
  // Runs before the new id is added, so a snapshot never lists its own transaction; the map's
  // order keeps the list sorted.
  for (const auto& [a, _] : active) t.snapshot.active.push_back(a);
  active.emplace(id, std::move(t));
  return id;
}

void TransactionManager::commit(uint64_t id) {
  active.erase(id);
  committed.insert(id);
  // Transactions may commit out of id order: 3 then 2 leaves 3.
  if (id > max_committed) max_committed = id;
}

void TransactionManager::rollback(uint64_t id) {
  active.erase(id);
}

Snapshot TransactionManager::snapshot_for(uint64_t id) const {
  auto it = active.find(id);
  if (it != active.end()) return it->second.snapshot;
  Snapshot s;
  s.txn_id = id;
  s.max_committed = max_committed;
  for (const auto& [a, _] : active) s.active.push_back(a);
  return s;
}

const Snapshot& TransactionManager::snapshot_ref(uint64_t id, Snapshot& scratch) const {
  auto it = active.find(id);
  if (it != active.end()) return it->second.snapshot;
  scratch = snapshot_for(id);
  return scratch;
}

}  // namespace db_engine
