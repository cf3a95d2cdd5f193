#include "db/engine/candidates.h"

#include <algorithm>

#include "db/sql/eval.h"
#include "db/sql/planner.h"

namespace db_engine {

namespace {

bool float_or_json_type(DataType t) {
  return t == DataType::Real || t == DataType::Double || t == DataType::Json;
}

bool float_or_json_kind(ValueKind k) {
  return k == ValueKind::Real || k == ValueKind::Double || k == ValueKind::Json;
}

}  // namespace

namespace {

// Plans `where` over `table` into `slot`.
void make_plan(const Database& db, const TableSchema& table, const Expr* where, ScanPlanSlot& slot) {
  slot.filled = true;
  slot.catalog_version = db.catalog_version;
  slot.where = where;
  slot.plan.reset();
  slot.scan_at = 0;
  std::vector<const IndexInfo*> infos;
  for (const auto& [name, idx] : db.catalog.indexes)
    if (idx->table == table.name) infos.push_back(idx.get());
  if (infos.empty()) return;
  slot.plan = plan_scan(table.name, where, std::span<const IndexInfo* const>(infos));
  if (!slot.plan) return;
  const BTreeIndex& index = *db.catalog.indexes.at(slot.plan->index_name);
  const size_t n = slot.plan->key_exprs.size();
  slot.scan_at = n;
  for (size_t i = 0; i < n; ++i) {
    auto pos = table.column_index(index.columns[i]);
    // Key equality and `=` agree for integers, booleans, texts and blobs; a
    // float 1.0 and an integer 1 are equal under `=` but have different keys.
    if (!pos || float_or_json_type(table.columns[*pos].data_type)) {
      slot.scan_at = i;
      return;
    }
  }
}

}  // namespace

DbResult<std::optional<std::vector<size_t>>> index_candidates(const Database& db,
                                                              const TableSchema& table,
                                                              const Expr* where,
                                                              std::span<const Value> params) {
  using Out = std::optional<std::vector<size_t>>;
  if (!where) return Out{};
  // Statements executed through the handle plan once; others plan here.
  ScanPlanSlot local;
  ScanPlanSlot* slot = db.scan_plan ? db.scan_plan : &local;
  if (!slot->filled || slot->catalog_version != db.catalog_version || slot->where != where)
    make_plan(db, table, where, *slot);
  if (!slot->plan) return Out{};
  auto found = db.catalog.indexes.find(slot->plan->index_name);
  if (found == db.catalog.indexes.end()) return Out{};
  const BTreeIndex& index = *found->second;

  EncodedKey& key = db.lookup_key;
  key.clear();
  const auto& exprs = slot->plan->key_exprs;
  for (size_t i = 0; i < exprs.size(); ++i) {
    BASE_ASSIGN_OR_RETURN(Value v, eval_expr_qual(exprs[i], RowView{}, params));
    if (i == slot->scan_at || float_or_json_kind(v.kind())) return Out{};
    append_value_key(key, v);
  }
  std::vector<size_t> positions;
  auto ids = index.lookup_eq(key);
  positions.reserve(ids.size());
  for (uint64_t id : ids)
    if (auto p = table.position_of(id)) positions.push_back(*p);
  std::sort(positions.begin(), positions.end());
  return Out{std::move(positions)};
}

}  // namespace db_engine
