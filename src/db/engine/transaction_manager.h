// TransactionManager, Snapshot and the visibility rule of row versions.
// Transaction 1 stands for everything committed before the first
// transaction of this catalog; ids count up from 2. A snapshot records which
// transactions were active and the highest committed id when it was taken.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "db/engine/table.h"

namespace db_engine {

struct Snapshot {
  std::vector<uint64_t> active;  // sorted; at most a few ids
  uint64_t txn_id = 0;
  uint64_t max_committed = 0;

  bool in_active(uint64_t id) const;
  bool is_visible(const VersionedRow& row, const std::unordered_set<uint64_t>& committed) const;
};

struct ActiveTransaction {
  uint64_t id = 0;
  Snapshot snapshot;
};

class TransactionManager {
 public:
  TransactionManager() { committed.insert(1); }

  uint64_t begin();
  void commit(uint64_t id);
  void rollback(uint64_t id);
  // The snapshot stored at begin for an active id, else one taken now.
  Snapshot snapshot_for(uint64_t id) const;
  // The snapshot of `id` without a copy: the active transaction's own, or
  // one built in `scratch` (then valid as long as `scratch`). The reference
  // stays valid until a transaction begins, commits or rolls back.
  const Snapshot& snapshot_ref(uint64_t id, Snapshot& scratch) const;
  bool is_committed(uint64_t id) const { return committed.count(id) != 0; }

  std::unordered_set<uint64_t> committed;
  std::map<uint64_t, ActiveTransaction> active;
  uint64_t next_txn_id = 2;
  uint64_t max_committed = 1;
};

}  // namespace db_engine
