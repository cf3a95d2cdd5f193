// Expression evaluation: pure functions from an Expr, a row and the
// statement's parameters to a Value or a DbError. Operators do not
// short-circuit (both sides of AND/OR are evaluated, left first); an IN list
// stops at its first match.
//
// Row lookup. A column reference `t.c` is resolved by searching, in order,
// `qualified_names` for the exact text "t.c", then `names` for "c" (first
// match wins; byte-wise, case-sensitive); otherwise NotFound
// "Column 'c' not found". Two ways to supply a row:
//   - RowView: three parallel spans (qualified names, plain names, values),
//     which the executor can keep per table/join layout and re-point at each
//     row; nothing is allocated per evaluation. Single-table contexts may pass
//     the plain names as `qualified_names` too.
//   - ColumnResolver: a callback object for layouts that are not contiguous;
//     `find` returns the value the reference names or nullptr.
// Evaluating without a row (INSERT values, index keys): RowView{}.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "db/common/db_error.h"
#include "db/sql/ast.h"
#include "db/sql/value.h"

namespace db_engine {

struct RowView {
  std::span<const std::string> qualified_names;
  std::span<const std::string> names;
  std::span<const Value> row;
};

class ColumnResolver {
 public:
  virtual ~ColumnResolver() = default;
  virtual const Value* find(const ColumnExpr& column) const = 0;
};

// The value a column reference names in `row`, or nullptr.
const Value* resolve_column(const RowView& row, const ColumnExpr& column);

DbResult<Value> eval_expr_qual(const Expr& expr, const RowView& row, std::span<const Value> params);
DbResult<Value> eval_expr_qual(const Expr& expr, const ColumnResolver& row,
                               std::span<const Value> params);
inline DbResult<Value> eval_expr_qual(const Expr& expr,
                                      std::span<const std::string> qualified_names,
                                      std::span<const std::string> names,
                                      std::span<const Value> row, std::span<const Value> params) {
  return eval_expr_qual(expr, RowView{qualified_names, names, row}, params);
}

// A WHERE/ON/HAVING/CHECK condition: satisfied only when it evaluates to
// Boolean true (NULL and false are not).
DbResult<bool> eval_condition(const Expr& expr, const RowView& row, std::span<const Value> params);
DbResult<bool> eval_condition(const Expr& expr, const ColumnResolver& row,
                              std::span<const Value> params);

// Applies an operator to two values (NULL on either side gives NULL).
// Comparisons use cmp_values; AND/OR need Booleans, LIKE needs Text;
// arithmetic on integer kinds is checked 64-bit giving BigInt, on other
// numeric kinds IEEE double giving Double.
DbResult<Value> eval_binary(BinaryOp op, Value left, Value right);

// Whole-text LIKE over Unicode characters: `%` any run, `_` one character,
// no escape, case-sensitive.
bool sql_like(std::string_view text, std::string_view pattern);

// COUNT, SUM, AVG, MIN, MAX (upper case).
bool is_agg(std::string_view name);

// A select item or HAVING expression over a group of rows laid out like
// `names`. Aggregates are recognised at the root and under Binary nodes:
//   COUNT: BigInt row count (arguments ignored, NULLs counted).
//   SUM: BigInt sum of integer kinds (checked, "SUM overflow"); when any
//        Real/Double was added the sum is done in doubles and is a Double.
//        Other kinds and NULLs are skipped; 0 for an empty group.
//   AVG: Double mean of the non-NULL numeric values (integer kinds, Real,
//        Double); NULL when there is none.
//   MIN/MAX: by cmp_values, NULLs skipped, first of equals kept; NULL if none.
// Anything else is evaluated against the group's first row (an empty row for
// an empty group).
DbResult<Value> eval_agg_expr(const Expr& expr, std::span<const std::string> qualified_names,
                              std::span<const std::string> names,
                              std::span<const std::span<const Value>> group,
                              std::span<const Value> params);
DbResult<Value> eval_agg_expr(const Expr& expr, std::span<const std::string> qualified_names,
                              std::span<const std::string> names, std::span<const Row> group,
                              std::span<const Value> params);

// Output label: a Column's name, a Function's name in lower case, else "expr".
std::string expr_label(const Expr& expr);

// Whether an SQL text must be written to the log: yes unless it holds at
// least one statement and every statement is a SELECT. A text that does not
// tokenize or parse answers yes (it runs nothing, so logging it is harmless).
bool is_mutating(std::string_view sql);
// The same answer for an already parsed text.
bool is_mutating(std::span<const Statement> statements);

}  // namespace db_engine
