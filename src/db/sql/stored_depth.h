// How deep the persisted JSON form of an expression nests, and the deepest a
// CHECK expression may go so that the catalog snapshot holding it stays
// readable under the JSON reader's limit (127 levels accepted).
#pragma once

#include "db/sql/ast.h"

namespace db_engine {

// Levels of JSON arrays/objects the expression's stored form occupies:
// {"Literal":{"BigInt":1}} is 2, {"Param":1} is 1, {"Binary":{...}} adds 2
// over its deeper operand, an IN list or argument array adds one more.
int expr_json_depth(const Expr& e);
// Levels of a Value's JSON form: "Null" 0, {"BigInt":1} 1, {"Json":[[]]} 3.
int value_json_depth(const Value& v);

// A column constraint's CHECK sits at level 7 of the snapshot (snapshot,
// tables, table, columns, column, constraints, {"Check":...}); the
// expression's outermost object is level 8, so it may take 127 - 7 levels.
// Table constraints sit shallower; the same bound serves both.
inline constexpr int kMaxCheckExprJsonDepth = 120;

}  // namespace db_engine
