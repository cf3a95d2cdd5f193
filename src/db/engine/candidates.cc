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

DbResult<std::optional<std::vector<size_t>>> index_candidates(const Database& db,
                                                              const TableSchema& table,
                                                              const Expr* where,
                                                              std::span<const Value> params) {
  using Out = std::optional<std::vector<size_t>>;
  if (!where) return Out{};
  std::vector<const IndexInfo*> infos;
  for (const auto& [name, idx] : db.catalog.indexes)
    if (idx->table == table.name) infos.push_back(idx.get());
  if (infos.empty()) return Out{};
  auto plan = plan_scan(table.name, where, std::span<const IndexInfo* const>(infos));
  if (!plan) return Out{};
  const BTreeIndex& index = *db.catalog.indexes.at(plan->index_name);

  EncodedKey key;
  for (size_t i = 0; i < plan->key_exprs.size(); ++i) {
    BASE_ASSIGN_OR_RETURN(Value v, eval_expr_qual(plan->key_exprs[i], RowView{}, params));
    auto pos = table.column_index(index.columns[i]);
    // Key equality and `=` agree for integers, booleans, texts and blobs; a
    // float 1.0 and an integer 1 are equal under `=` but have different keys.
    if (!pos || float_or_json_type(table.columns[*pos].data_type) ||
        float_or_json_kind(v.kind()))
      return Out{};
    append_value_key(key, v);
  }
  std::vector<size_t> positions;
  for (uint64_t id : index.lookup_eq(key))
    if (auto p = table.position_of(id)) positions.push_back(*p);
  std::sort(positions.begin(), positions.end());
  return Out{std::move(positions)};
}

}  // namespace db_engine
