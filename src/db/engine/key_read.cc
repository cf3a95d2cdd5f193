// VeltoDB::read_by_key: one row by its primary key, straight from the
// primary key's index, for callers that read single records often (the
// session store's cold reads). It finds the versions a SELECT with the
// key's equalities would (index_candidates on the same index, the same key
// encoding) and keeps the one the same snapshot sees.
#include <string>

#include "db/engine/candidates.h"
#include "db/engine/database.h"
#include "db/engine/index_key.h"
#include "db/engine/velto_db.h"

namespace db_engine {

DbResult<bool> VeltoDB::read_by_key(std::string_view table, std::span<const Value> key,
                                    const std::function<void(std::span<const Value>)>& take) const {
  const Database& db = *db_;
  db.key_read_table.assign(table);
  auto t = db.catalog.tables.find(db.key_read_table);
  if (t == db.catalog.tables.end())
    return base::err(DbError::not_found("Table '" + db.key_read_table + "' not found"));
  db.key_read_index.assign(kPrimaryKeyIndexPrefix).append(table);
  auto idx = db.catalog.indexes.find(db.key_read_index);
  if (idx == db.catalog.indexes.end() || idx->second->columns.size() != key.size())
    return base::err(DbError::semantic("Table '" + db.key_read_table + "' has no primary key of " +
                                       std::to_string(key.size()) + " columns"));
  EncodedKey& k = db.lookup_key;
  k.clear();
  // Only kinds whose key equality is the equality of `=`, as for an exact
  // index lookup.
  for (const Value& v : key) {
    if (!exact_key_kind(v.kind()))
      return base::err(
          DbError::type_mismatch("A key read takes Boolean, integer, Text or Blob "
                                 "values, not " +
                                 std::string(value_kind_name(v.kind()))));
    append_value_key(k, v);
  }
  const IdList& ids = idx->second->lookup_eq(k);
  if (ids.empty()) return false;
  // The snapshot a SELECT would read with: the open transaction's, or one
  // of the data committed now.
  Snapshot scratch;
  const Snapshot& snap = db.current_txn ? db.txn_manager.snapshot_ref(*db.current_txn, scratch)
                                        : db.txn_manager.snapshot_ref(0, scratch);
  const TableSchema& ts = *t->second;
  for (uint64_t id : ids) {
    auto pos = ts.position_of(id);
    if (!pos) continue;
    const VersionedRow& row = ts.rows[*pos];
    if (!snap.is_visible(row, db.txn_manager.committed)) continue;
    take(row.values);
    return true;
  }
  return false;
}

}  // namespace db_engine
