// The writing half of the AST JSON form (ast_json.h); the reading half is
// ast_json.cc.
#include "db/sql/ast_json.h"
#include "db/sql/ast_json_names.h"
#include "db/sql/value_json.h"

namespace db_engine {

using base::JsonWriter;
using namespace ast_json_names;

namespace {

// An empty list is written as [], not left out, so the member it belongs to is present in every
// case.
void write_names(JsonWriter& w, const std::vector<std::string>& names) {
  w.begin_array();
  for (const auto& n : names) w.write_string(n);
  w.end_array();
}

// Recurses through write_expr_json, so nesting in the output and on the call stack grows with the
// depth of the tree.
void write_exprs(JsonWriter& w, const std::vector<Expr>& list) {
  w.begin_array();
  for (const auto& e : list) write_expr_json(w, e);
  w.end_array();
}

}  // namespace

// The operator's numeric value is the index into kOpNames, with no range check. A new BinaryOp
// therefore needs its name at the same position in that table.
void write_binary_op_json(JsonWriter& w, BinaryOp op) {
  w.write_string(kOpNames[uint8_t(op)]);
}

namespace {

// The payloads of the Expr variants that are objects.
void write_column_json(JsonWriter& w, const ColumnExpr& c) {
  // `table` is written even for an unqualified column, as null, so the object has the same two
  // members in every case.
  w.begin_object();
  w.key("table");
  if (c.table)
    w.write_string(*c.table);
  else
    w.write_null();
  w.key("name");
  w.write_string(c.name);
  w.end_object();
}

// The child pointer is dereferenced without a check, here and in the writers below; a node must
// have all its operands set before it is written.
void write_is_null_json(JsonWriter& w, const IsNullExpr& n) {
  w.begin_object();
  w.key("expr");
  write_expr_json(w, *n.expr);
  w.key("negated");
  w.write_bool(n.negated);
  w.end_object();
}

// Operands go out in source order with the operator between them. Keep the order of the keys,
// because the written text is compared as a whole in the tests.
void write_binary_json(JsonWriter& w, const BinaryExpr& b) {
  w.begin_object();
  w.key("left");
  write_expr_json(w, *b.left);
  w.key("op");
  write_binary_op_json(w, b.op);
  w.key("right");
  write_expr_json(w, *b.right);
  w.end_object();
}

void write_in_list_json(JsonWriter& w, const InListExpr& in) {
  w.begin_object();
  w.key("expr");
  write_expr_json(w, *in.expr);
  w.key("list");
  // An IN list can be of any length, so its items form an array, while the tested expression keeps
  // a member of its own.
  write_exprs(w, in.list);
  w.key("negated");
  w.write_bool(in.negated);
  w.end_object();
}

void write_between_json(JsonWriter& w, const BetweenExpr& b) {
  w.begin_object();
  w.key("expr");
  write_expr_json(w, *b.expr);
  w.key("low");
  write_expr_json(w, *b.low);
  w.key("high");
  write_expr_json(w, *b.high);
  w.key("negated");
  w.write_bool(b.negated);
  w.end_object();
}

// The name is written as it stands in the tree, and a call without arguments gets an empty args
// array.
void write_function_json(JsonWriter& w, const FunctionExpr& f) {
  w.begin_object();
  w.key("name");
  w.write_string(f.name);
  w.key("args");
  write_exprs(w, f.args);
  w.end_object();
}

}  // namespace

// Every expression becomes an object with exactly one member, whose key names the variant and
// whose value is its payload: parameter 3 gives {"Param":3}. The key is picked by the kind's
// numeric value, so kExprNames must stay in the order of Expr::Kind.
void write_expr_json(JsonWriter& w, const Expr& e) {
  w.begin_object();
  w.key(kExprNames[uint8_t(e.kind())]);
  // There is no default case: a kind added without a branch here would write a key with no value
  // after it.
  switch (e.kind()) {
    case Expr::Kind::Literal:
      write_value_json(w, e.as<LiteralExpr>()->value);
      break;
    case Expr::Kind::Param:
      w.write_u64(e.as<ParamExpr>()->index);
      break;
    case Expr::Kind::UnaryNot:
      // The operand is the whole payload, so a NOT adds one level of nesting where the variants
      // with field objects add two or more.
      write_expr_json(w, *e.as<UnaryNotExpr>()->expr);
      break;
    case Expr::Kind::Column:
      write_column_json(w, *e.as<ColumnExpr>());
      break;
    case Expr::Kind::IsNull:
      write_is_null_json(w, *e.as<IsNullExpr>());
      break;
    case Expr::Kind::Binary:
      write_binary_json(w, *e.as<BinaryExpr>());
      break;
    case Expr::Kind::InList:
      write_in_list_json(w, *e.as<InListExpr>());
      break;
    case Expr::Kind::Between:
      write_between_json(w, *e.as<BetweenExpr>());
      break;
    case Expr::Kind::Function:
      write_function_json(w, *e.as<FunctionExpr>());
      break;
  }
  w.end_object();
}

void write_column_constraint_json(JsonWriter& w, const ColumnConstraint& c) {
  std::string_view name = kColConstraintNames[uint8_t(c.kind())];
  // These three carry no data and end here as plain strings; returning early keeps them from being
  // wrapped in the object begun below.
  switch (c.kind()) {
    case ColumnConstraint::Kind::PrimaryKey:
    case ColumnConstraint::Kind::NotNull:
    case ColumnConstraint::Kind::Unique:
      w.write_string(name);
      return;
    default:
      break;
  }
  w.begin_object();
  w.key(name);
  if (const auto* d = std::get_if<ColumnConstraint::Default>(&c.v)) {
    write_value_json(w, d->value);
  } else if (const auto* ref = std::get_if<ColumnConstraint::References>(&c.v)) {
    w.begin_object();
    w.key("table");
    w.write_string(ref->table);
    w.key("column");
    w.write_string(ref->column);
    w.end_object();
  } else {
    // Check is the one alternative left at this point. Another constraint kind without a branch
    // above would make std::get throw.
    write_expr_json(w, std::get<ColumnConstraint::Check>(c.v).expr);
  }
  w.end_object();
}

// All table constraints carry data, so unlike column constraints they are written as objects in
// every case. Both key forms and Unique share a plain array of column names as payload.
void write_table_constraint_json(JsonWriter& w, const TableConstraint& c) {
  w.begin_object();
  w.key(kTableConstraintNames[uint8_t(c.kind())]);
  if (const auto* pk = std::get_if<TableConstraint::PrimaryKey>(&c.v)) {
    write_names(w, pk->columns);
  } else if (const auto* u = std::get_if<TableConstraint::Unique>(&c.v)) {
    write_names(w, u->columns);
  } else if (const auto* fk = std::get_if<TableConstraint::ForeignKey>(&c.v)) {
    w.begin_object();
    w.key("columns");
    write_names(w, fk->columns);
    w.key("ref_table");
    w.write_string(fk->ref_table);
    w.key("ref_columns");
    write_names(w, fk->ref_columns);
    w.end_object();
  } else {
    // Reached for Check alone, since the other three alternatives were tested above.
    write_expr_json(w, std::get<TableConstraint::Check>(c.v).expr);
  }
  w.end_object();
}

// Constraints keep their declared order, which matters because definitions are compared as lists
// after a round trip.
void write_column_def_json(JsonWriter& w, const ColumnDef& c) {
  w.begin_object();
  w.key("name");
  w.write_string(c.name);
  w.key("data_type");
  write_data_type_json(w, c.data_type);
  w.key("constraints");
  w.begin_array();
  for (const auto& cc : c.constraints) write_column_constraint_json(w, cc);
  w.end_array();
  w.end_object();
}

// Writes just the array, so the caller can place it as a member value inside a larger document. No
// columns gives [].
void write_column_defs_json(JsonWriter& w, std::span<const ColumnDef> cols) {
  w.begin_array();
  for (const auto& c : cols) write_column_def_json(w, c);
  w.end_array();
}

void write_table_constraints_json(JsonWriter& w, std::span<const TableConstraint> cs) {
  w.begin_array();
  for (const auto& c : cs) write_table_constraint_json(w, c);
  w.end_array();
}

}  // namespace db_engine
