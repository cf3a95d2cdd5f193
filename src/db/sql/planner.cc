/*
 * Flattens a WHERE clause into column-to-constant pairs, then tries the indexes in order until one
 * has a pair for each of its columns. The plan_scan overloads differ only in how they reach the
 * clause and an IndexInfo, so they end in one template that takes a getter. The result holds its
 * own copies of the key expressions.
 */
#include "db/sql/planner.h"

namespace db_engine {

namespace {

bool is_const(const Expr& e) {
  return e.kind() == Expr::Kind::Literal || e.kind() == Expr::Kind::Param;
}

template <typename Get>
std::optional<IndexScan> plan(std::string_view table, const Expr* where_clause, size_t count,
                              Get get) {
  if (!where_clause) return std::nullopt;
  std::vector<EqPredicate> preds;
  collect_eq_predicates(*where_clause, preds);
  if (preds.empty()) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    const IndexInfo& idx = get(i);
    if (idx.table != table || idx.columns.empty()) continue;
    std::vector<const Expr*> keys;
    keys.reserve(idx.columns.size());
    for (const auto& col : idx.columns) {
      const Expr* found = nullptr;
      for (const auto& p : preds)
        if (p.first == col) {
          found = &p.second;
          break;
        }
      // A column without a predicate leaves keys shorter than the column list, and the size test
      // below then drops the index: for columns (a, b) and only a = 1, keys holds 1 of 2.
      if (!found) break;
      keys.push_back(found);
    }
    if (keys.size() != idx.columns.size()) continue;
    IndexScan scan;
    scan.index_name = idx.name;
    scan.key_exprs.reserve(keys.size());
    // keys points into preds, which ends with this call, so the expressions themselves are copied.
    for (const Expr* k : keys) scan.key_exprs.push_back(*k);
    return scan;
  }
  return std::nullopt;
}

}  // namespace

void collect_eq_predicates(const Expr& expr, std::vector<EqPredicate>& out) {
  const Expr* e = &expr;
  while (const auto* b = e->as<BinaryExpr>()) {
    if (b->op == BinaryOp::And) {
      collect_eq_predicates(*b->left, out);
      // The left side recurses and the right side loops: text order is kept, and a chain nested to
      // the right uses no extra stack.
      e = &*b->right;
      continue;
    }
    if (b->op == BinaryOp::Eq) {
      const auto* lc = b->left->as<ColumnExpr>();
      const auto* rc = b->right->as<ColumnExpr>();
      if (lc && is_const(*b->right))
        out.emplace_back(lc->name, *b->right);
      else if (rc && is_const(*b->left))
        out.emplace_back(rc->name, *b->left);
    }
    return;
  }
}

std::optional<IndexScan> plan_scan(std::string_view table, const Expr* where_clause,
                                   std::span<const IndexInfo> indexes) {
  return plan(table, where_clause, indexes.size(),
              [&](size_t i) -> const IndexInfo& { return indexes[i]; });
}

std::optional<IndexScan> plan_scan(std::string_view table, const std::optional<Expr>& where_clause,
                                   std::span<const IndexInfo> indexes) {
  return plan_scan(table, where_clause ? &*where_clause : nullptr, indexes);
}

std::optional<IndexScan> plan_scan(std::string_view table, const Expr* where_clause,
                                   std::span<const IndexInfo* const> indexes) {
  return plan(table, where_clause, indexes.size(),
              [&](size_t i) -> const IndexInfo& { return *indexes[i]; });
}

}  // namespace db_engine
