// Scan planning: finds a secondary index whose every column is pinned by an
// equality with a constant or parameter on the AND spine of a WHERE clause.
// Never evaluates anything and never fails; no plan means a full scan.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/sql/ast.h"

namespace db_engine {

// (column name without qualifier, Literal or Param expression).
using EqPredicate = std::pair<std::string, Expr>;

// What the planner reads of an index.
struct IndexInfo {
  std::string name;
  std::string table;
  std::vector<std::string> columns;
};

struct IndexScan {
  std::string index_name;
  std::vector<Expr> key_exprs;  // one per index column, in index order
  bool operator==(const IndexScan&) const = default;
};

// Appends, in text order, the `column = const` / `const = column` predicates
// found on the AND spine of `expr`.
void collect_eq_predicates(const Expr& expr, std::vector<EqPredicate>& out);

// The first index of `table` (in list order) all of whose columns are pinned;
// for a column pinned several times the first predicate wins.
std::optional<IndexScan> plan_scan(std::string_view table, const Expr* where_clause,
                                   std::span<const IndexInfo> indexes);
std::optional<IndexScan> plan_scan(std::string_view table, const std::optional<Expr>& where_clause,
                                   std::span<const IndexInfo> indexes);
// For callers whose index type differs: a pointer list of IndexInfo.
std::optional<IndexScan> plan_scan(std::string_view table, const Expr* where_clause,
                                   std::span<const IndexInfo* const> indexes);

}  // namespace db_engine
