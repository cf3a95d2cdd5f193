/*
 * Turns a WHERE clause into row positions through an index, or answers that the table must be
 * scanned. index_candidates takes a plan slot, the Database's if it has one and a local one
 * otherwise, and has make_plan fill it when it does not fit the current catalog version and WHERE
 * pointer. It then evaluates the plan's key expressions, encodes them into one key and looks that
 * up. The slot keeps what depends on schema and expression alone; the kinds of the key values are
 * checked on every call.
 */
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

bool is_const_leaf(const Expr& e) {
  return e.kind() == Expr::Kind::Literal || e.kind() == Expr::Kind::Param;
}

// The columns of `where` if it is an AND tree of `column = const` or
// `const = column` comparisons with unqualified columns; false otherwise.
bool eq_only_columns(const Expr& e, std::vector<const std::string*>& cols) {
  const auto* b = e.as<BinaryExpr>();
  if (!b) return false;
  if (b->op == BinaryOp::And)
    return eq_only_columns(*b->left, cols) && eq_only_columns(*b->right, cols);
  if (b->op != BinaryOp::Eq) return false;
  const auto* lc = b->left->as<ColumnExpr>();
  const auto* rc = b->right->as<ColumnExpr>();
  const ColumnExpr* c = lc && is_const_leaf(*b->right)  ? lc
                        : rc && is_const_leaf(*b->left) ? rc
                                                        : nullptr;
  if (!c || c->table) return false;
  cols.push_back(&c->name);
  return true;
}

// Plans `where` over `table` into `slot`.
void make_plan(const Database& db, const TableSchema& table, const Expr* where,
               ScanPlanSlot& slot) {
  // Set before the early returns, so that finding no usable index is remembered too: a filled slot
  // without a plan means scan.
  slot.filled = true;
  slot.catalog_version = db.catalog_version;
  slot.where = where;
  slot.plan.reset();
  slot.scan_at = 0;
  slot.where_is_key = false;
  slot.key_cols.clear();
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
      // For an index on (a INTEGER, b DOUBLE) this gives scan_at 1 and key_cols holding only a;
      // scan_at equal to n means no column forces a scan.
      slot.scan_at = i;
      return;
    }
    slot.key_cols.push_back(*pos);
  }
  // Exactly the index's columns, each pinned once: the planner's key
  // expressions are then the whole WHERE clause.
  std::vector<const std::string*> cols;
  // With an index on (a, b), `a = 1 AND b = 2 AND c = 3` yields three columns against n = 2, so
  // the flag stays false and c is still tested on each candidate.
  if (!eq_only_columns(*where, cols) || cols.size() != n) return;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      if (*cols[i] == *cols[j]) return;
  for (const std::string* c : cols)
    if (std::find(index.columns.begin(), index.columns.end(), *c) == index.columns.end()) return;
  slot.where_is_key = true;
}

}  // namespace

DbResult<std::optional<Candidates>> index_candidates(const Database& db, const TableSchema& table,
                                                     const Expr* where,
                                                     std::span<const Value> params) {
  using Out = std::optional<Candidates>;
  if (!where) return Out{};
  // Statements executed through the handle plan once; others plan here.
  ScanPlanSlot local;
  ScanPlanSlot* slot = db.scan_plan ? db.scan_plan : &local;
  // The WHERE clause is compared by address, not by content.
  if (!slot->filled || slot->catalog_version != db.catalog_version || slot->where != where)
    make_plan(db, table, where, *slot);
  if (!slot->plan) return Out{};
  auto found = db.catalog.indexes.find(slot->plan->index_name);
  if (found == db.catalog.indexes.end()) return Out{};
  const BTreeIndex& index = *found->second;

  EncodedKey& key = db.lookup_key;
  key.clear();
  const auto& exprs = slot->plan->key_exprs;
  Candidates out;
  bool exact = slot->where_is_key;
  for (size_t i = 0; i < exprs.size(); ++i) {
    BASE_ASSIGN_OR_RETURN(Value v, eval_expr_qual(exprs[i], RowView{}, params));
    // Column types were checked when planning, but a parameter's kind is known only now: a Double
    // 1.0 against an integer column would encode to a key that misses the integer 1.
    if (i == slot->scan_at || float_or_json_kind(v.kind())) return Out{};
    append_value_key(key, v);
    if (exact && exact_key_kind(v.kind()))
      out.exact.emplace_back(slot->key_cols[i], v.kind());
    else
      exact = false;
  }
  // A partial list would let satisfies_where accept a row on some of its columns, so one inexact
  // kind discards the pairs gathered before it.
  if (!exact) out.exact.clear();
  auto ids = index.lookup_eq(key);
  out.positions.reserve(ids.size());
  for (uint64_t id : ids)
    if (auto p = table.position_of(id)) out.positions.push_back(*p);
  std::sort(out.positions.begin(), out.positions.end());
  return Out{std::move(out)};
}

bool exact_key_kind(ValueKind k) {
  switch (k) {
    case ValueKind::Boolean:
    case ValueKind::SmallInt:
    case ValueKind::Integer:
    case ValueKind::BigInt:
    case ValueKind::Timestamp:
    case ValueKind::Text:
    case ValueKind::Blob:
      return true;
    // A kind not listed only costs a repeated evaluation of the WHERE clause.
    default:
      return false;
  }
}

}  // namespace db_engine
