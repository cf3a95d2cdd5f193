#include "db/engine/database.h"

#include "base/parallel.h"
#include "db/engine/checkpoint.h"

namespace db_engine {

Database::Database() = default;

Database::~Database() {
  if (pending_promote && pending_promote->thread.joinable()) pending_promote->thread.join();
}

const TableSchema* Database::table(const std::string& name) const {
  auto it = catalog.tables.find(name);
  return it == catalog.tables.end() ? nullptr : it->second.get();
}

TableSchema* Database::write_table(const std::string& name) {
  auto it = catalog.tables.find(name);
  if (it == catalog.tables.end()) return nullptr;
  // Shared with a savepoint: this statement is the first to change the table
  // since, so it gets its own copy and the savepoint keeps the old state.
  if (it->second.use_count() > 1) it->second = std::make_shared<TableSchema>(*it->second);
  return it->second.get();
}

BTreeIndex* Database::write_index(const std::string& name) {
  auto it = catalog.indexes.find(name);
  if (it == catalog.indexes.end()) return nullptr;
  return &own_index(it->second);
}

std::vector<std::string> Database::index_names_of(const std::string& table) const {
  std::vector<std::string> out;
  for (const auto& [name, idx] : catalog.indexes)
    if (idx->table == table) out.push_back(name);
  return out;
}

namespace {

// row_key() written over `key`, whose buffer is reused.
void fill_row_key(EncodedKey& key, const BTreeIndex& index, const TableSchema& table,
                  const Row& values) {
  key.clear();
  for (const auto& col : index.columns) {
    auto pos = table.column_index(col);
    if (pos && *pos < values.size()) append_value_key(key, values[*pos]);
  }
}

}  // namespace

EncodedKey Database::row_key(const BTreeIndex& index, const TableSchema& table, const Row& values) {
  EncodedKey key;
  fill_row_key(key, index, table, values);
  return key;
}

BTreeIndex& Database::own_index(std::shared_ptr<BTreeIndex>& slot) {
  if (slot.use_count() > 1) slot = std::make_shared<BTreeIndex>(*slot);
  return *slot;
}

// Index maintenance composes its keys in lookup_key: no lookup is in
// progress while rows are indexed or unindexed.
std::optional<std::string> Database::index_row(const TableSchema& table, const VersionedRow& row) {
  EncodedKey& key = lookup_key;
  for (auto it = catalog.indexes.begin(); it != catalog.indexes.end(); ++it) {
    if (it->second->table != table.name) continue;
    BTreeIndex& idx = own_index(it->second);
    fill_row_key(key, idx, table, row.values);
    auto refused = idx.insert(key, row.row_id);
    if (refused) {
      // Take the version out of the indexes that already accepted it.
      for (auto done = catalog.indexes.begin(); done != it; ++done) {
        if (done->second->table != table.name) continue;
        BTreeIndex& d = own_index(done->second);
        fill_row_key(key, d, table, row.values);
        d.remove(key, row.row_id);
      }
      return refused;
    }
  }
  return std::nullopt;
}

void Database::unindex_row(const TableSchema& table, const VersionedRow& row) {
  EncodedKey& key = lookup_key;
  for (auto& [name, slot] : catalog.indexes) {
    if (slot->table != table.name) continue;
    BTreeIndex& idx = own_index(slot);
    fill_row_key(key, idx, table, row.values);
    idx.remove(key, row.row_id);
  }
}

namespace {

// The live versions of rows [from, from + count) of `t` into `idx`, keyed
// on the columns at `pos`. A refusal leaves the later duplicate out: the
// first version wins.
void fill_range(const TableSchema& t, const std::vector<size_t>& pos, size_t from, size_t count,
                BTreeIndex& idx) {
  EncodedKey key;
  for (size_t i = from; i < from + count; ++i) {
    const VersionedRow& row = t.rows[i];
    if (row.deleted_txn) continue;
    key.clear();
    for (size_t p : pos)
      if (p < row.values.size()) append_value_key(key, row.values[p]);
    (void)idx.insert(key, row.row_id);
  }
}

// Tables with fewer rows fill their indexes on the calling thread, and a
// unique index takes a thread for each share of this many rows.
constexpr size_t kRowsForAThread = 20000;

// Fills an emptied index from the live versions of its table. A large
// unique index is filled in shares of contiguous rows, each into an index
// of its own on its own thread (the key copies and node allocations, most
// of the work, run at once); the shares' nodes are then moved into the
// index in row order, so that the first version of a duplicated key still
// wins.
void fill_index(const TableSchema& t, BTreeIndex& idx) {
  idx.clear();
  // Column positions once per index (unknown names are skipped).
  std::vector<size_t> pos;
  for (const auto& col : idx.columns)
    if (auto p = t.column_index(col)) pos.push_back(*p);
  const size_t n = t.rows.size();
  if (idx.unique) idx.reserve(n);
  const size_t workers =
      idx.unique ? base::worker_count(std::max<size_t>(1, n / kRowsForAThread)) : 1;
  if (workers <= 1) {
    fill_range(t, pos, 0, n, idx);
    return;
  }
  const size_t per = (n + workers - 1) / workers;
  std::vector<BTreeIndex> parts(workers);
  base::run_in_shares(n, workers, [&](size_t from, size_t count) {
    BTreeIndex& part = parts[from / per];
    part.unique = true;
    part.reserve(count);
    fill_range(t, pos, from, count, part);
  });
  for (auto& part : parts) idx.absorb(part);
}

}  // namespace

void Database::rebuild_table_indexes(const std::string& table_name) {
  const TableSchema* t = table(table_name);
  if (!t) return;
  for (const auto& name : index_names_of(table_name)) fill_index(*t, *write_index(name));
}

void Database::rebuild_all_indexes() {
  // Indexes share nothing but their table's rows, which they only read: the
  // indexes of large tables are filled at once, each on a thread of its own.
  struct Job {
    const TableSchema* table;
    BTreeIndex* index;
  };
  std::vector<Job> large;
  for (const auto& [name, _] : catalog.tables) {
    const TableSchema* t = table(name);
    for (const auto& index_name : index_names_of(name)) {
      BTreeIndex* idx = write_index(index_name);
      if (t->rows.size() >= kRowsForAThread)
        large.push_back({t, idx});
      else
        fill_index(*t, *idx);
    }
  }
  base::run_in_shares(large.size(), large.size(), [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) fill_index(*large[i].table, *large[i].index);
  });
}

VersionedRow& Database::append_version(TableSchema& table, Row values, uint64_t txn) {
  VersionedRow row;
  row.row_id = table.next_row_id++;
  row.created_txn = txn;
  row.values = std::move(values);
  undo.push_back({UndoEntry::Op::Insert, table.name, table.incarnation, row.row_id});
  return table.append_row(std::move(row));
}

void Database::mark_deleted(TableSchema& table, VersionedRow& row, uint64_t txn) {
  undo.push_back({UndoEntry::Op::Delete, table.name, table.incarnation, row.row_id});
  // A version already marked has no entries; a unique key may by now belong
  // to another version, which remove() leaves alone (it matches the id).
  if (!row.deleted_txn) unindex_row(table, row);
  row.deleted_txn = txn;
}

void Database::undo_to(size_t mark) {
  while (undo.size() > mark) {
    UndoEntry e = std::move(undo.back());
    undo.pop_back();
    auto it = catalog.tables.find(e.table);
    // A table dropped (or dropped and created anew) since took its versions along.
    if (it == catalog.tables.end() || it->second->incarnation != e.incarnation) continue;
    TableSchema* t = write_table(e.table);
    VersionedRow* row = t->find_row(e.row_id);
    if (!row) continue;
    if (e.op == UndoEntry::Op::Insert) {
      unindex_row(*t, *row);
      t->remove_row(e.row_id);
    } else {
      row->deleted_txn.reset();
      (void)index_row(*t, *row);
    }
  }
}

void Database::rollback_txn_rows() {
  undo_to(0);
}

void Database::prune_dead_mvcc_rows() {
  if (!txn_manager.active.empty() || backup_pins > 0) return;
  const auto& committed = txn_manager.committed;
  auto keep = [&](const VersionedRow& row) {
    bool created = committed.count(row.created_txn) != 0;
    bool deleted = row.deleted_txn && committed.count(*row.deleted_txn) != 0;
    return created && !deleted;
  };
  for (auto& [name, slot] : catalog.tables) {
    // Most tables lose nothing: they are only restamped, in place.
    size_t dead = 0;
    bool indexed_dead = false;
    for (const auto& row : slot->rows) {
      if (keep(row)) continue;
      ++dead;
      // A dropped version without a deletion mark may still have entries.
      if (!row.deleted_txn) indexed_dead = true;
    }
    TableSchema* t = write_table(name);
    if (dead == 0) {
      for (auto& row : t->rows) row.created_txn = 1;
      continue;
    }
    std::vector<VersionedRow> kept;
    kept.reserve(t->rows.size() - dead);
    for (auto& row : t->rows) {
      if (keep(row)) {
        row.created_txn = 1;
        kept.push_back(std::move(row));
      }
    }
    t->rows = std::move(kept);
    t->reindex_positions();
    // Index entries name row ids, not positions: versions marked deleted have
    // none, so only a dropped unmarked version calls for a rebuild.
    if (indexed_dead) rebuild_table_indexes(name);
  }
  txn_manager.committed.clear();
  txn_manager.committed.insert(1);
  undo.clear();
}

void Database::hold_log_for_commit() {
  if (wal && !skip_fsync && auto_checkpoint) wal->hold_writes();
}

void Database::release_log_hold() {
  if (wal) wal->release_writes();
}

uint64_t Database::auto_checkpoint_log_bytes(uint64_t snapshot_len) const {
  const double scaled = auto_checkpoint_snapshot_ratio * double(snapshot_len);
  if (!(scaled > double(AUTO_CHECKPOINT_WAL_BYTES))) return AUTO_CHECKPOINT_WAL_BYTES;
  return scaled >= 1.8e19 ? UINT64_MAX : uint64_t(scaled);
}

DbResult<void> Database::commit_durably() {
  if (!wal || skip_fsync) return {};
  if (commit_group) {
    // The group's end forces the log once for every commit in it.
    group_sync_owed = true;
    return {};
  }
  if (auto_checkpoint && wal->size() >= auto_checkpoint_log_bytes()) {
    // The records stay held in memory: the checkpoint's restart drops them,
    // or execute_internal writes and syncs them if no checkpoint does.
    commit_sync_owed = true;
    return {};
  }
  return wal->sync();
}

DbResult<void> Database::log(WalPayload payload, bool force) {
  if (!wal) return {};
  auto r = wal->append(payload, force && !skip_fsync);
  if (!r.ok()) return base::err(std::move(r).error());
  return {};
}

}  // namespace db_engine
