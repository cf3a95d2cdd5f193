#include "db/sql/ast_json.h"

#include "db/sql/value_json.h"

namespace db_engine {

namespace {

using base::JsonReader;
using base::JsonWriter;
template <typename T>
using R = base::Result<T, std::string>;

constexpr std::string_view kOpNames[] = {"Eq", "Neq", "Lt",  "Lte", "Gt",  "Gte", "And",
                                         "Or", "Add", "Sub", "Mul", "Div", "Like"};
constexpr std::string_view kExprNames[] = {"Literal", "Param",  "Column",  "UnaryNot", "IsNull",
                                           "Binary",  "InList", "Between", "Function"};
constexpr std::string_view kColConstraintNames[] = {"PrimaryKey", "NotNull",    "Unique",
                                                    "Default",    "References", "Check"};
constexpr std::string_view kTableConstraintNames[] = {"PrimaryKey", "Unique", "ForeignKey",
                                                      "Check"};

void write_names(JsonWriter& w, const std::vector<std::string>& names) {
  w.begin_array();
  for (const auto& n : names) w.write_string(n);
  w.end_array();
}

void write_exprs(JsonWriter& w, const std::vector<Expr>& list) {
  w.begin_array();
  for (const auto& e : list) write_expr_json(w, e);
  w.end_array();
}

R<std::string> read_string_owned(JsonReader& r) {
  BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
  return std::string(s);
}

R<std::vector<std::string>> read_names(JsonReader& r) {
  BASE_TRY(r.begin_array());
  std::vector<std::string> out;
  while (r.next_element()) {
    BASE_ASSIGN_OR_RETURN(auto s, read_string_owned(r));
    out.push_back(std::move(s));
  }
  return out;
}

R<std::vector<Expr>> read_exprs(JsonReader& r) {
  BASE_TRY(r.begin_array());
  std::vector<Expr> out;
  while (r.next_element()) {
    BASE_ASSIGN_OR_RETURN(Expr e, read_expr_json(r));
    out.push_back(std::move(e));
  }
  return out;
}

// A unit alternative: "Name" or {"Name":null}.
R<void> unit_payload(JsonReader& r, const base::JsonVariant& v) {
  if (v.has_payload) BASE_TRY(r.read_null("unit"));
  return {};
}

// A data-carrying alternative written as a bare string is refused.
R<void> need_payload(JsonReader& r, const base::JsonVariant& v) {
  if (!v.has_payload)
    return base::err(r.error("invalid type: unit variant, expected newtype variant"));
  return {};
}

uint64_t bits(std::initializer_list<int> idx) {
  uint64_t b = 0;
  for (int i : idx) b |= uint64_t(1) << i;
  return b;
}

}  // namespace

// ---- writing ----

void write_binary_op_json(JsonWriter& w, BinaryOp op) {
  w.write_string(kOpNames[uint8_t(op)]);
}

namespace {

// The payloads of the Expr variants that are objects.
void write_column_json(JsonWriter& w, const ColumnExpr& c) {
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

void write_is_null_json(JsonWriter& w, const IsNullExpr& n) {
  w.begin_object();
  w.key("expr");
  write_expr_json(w, *n.expr);
  w.key("negated");
  w.write_bool(n.negated);
  w.end_object();
}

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

void write_function_json(JsonWriter& w, const FunctionExpr& f) {
  w.begin_object();
  w.key("name");
  w.write_string(f.name);
  w.key("args");
  write_exprs(w, f.args);
  w.end_object();
}

}  // namespace

void write_expr_json(JsonWriter& w, const Expr& e) {
  w.begin_object();
  w.key(kExprNames[uint8_t(e.kind())]);
  switch (e.kind()) {
    case Expr::Kind::Literal:
      write_value_json(w, e.as<LiteralExpr>()->value);
      break;
    case Expr::Kind::Param:
      w.write_u64(e.as<ParamExpr>()->index);
      break;
    case Expr::Kind::UnaryNot:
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
    write_expr_json(w, std::get<ColumnConstraint::Check>(c.v).expr);
  }
  w.end_object();
}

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
    write_expr_json(w, std::get<TableConstraint::Check>(c.v).expr);
  }
  w.end_object();
}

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

// ---- reading ----

R<BinaryOp> read_binary_op_json(JsonReader& r) {
  BASE_ASSIGN_OR_RETURN(size_t i, r.read_variant_name(kOpNames, "a BinaryOp"));
  return BinaryOp(i);
}

namespace {

// The payload of an Expr::Column.
R<Expr> read_column_json(JsonReader& r) {
  static constexpr std::string_view kNames[] = {"table", "name"};
  ColumnExpr c;
  BASE_TRY(r.read_fields(
      base::JsonFields{kNames, bits({1})},
      [&](size_t i) -> R<void> {
        if (i == 0) {
          if (r.try_null()) return {};
          BASE_ASSIGN_OR_RETURN(auto t, read_string_owned(r));
          c.table = std::move(t);
        } else {
          BASE_ASSIGN_OR_RETURN(c.name, read_string_owned(r));
        }
        return {};
      },
      "struct Column"));
  return Expr{std::move(c)};
}

// The payload of an Expr::IsNull.
R<Expr> read_is_null_json(JsonReader& r) {
  static constexpr std::string_view kNames[] = {"expr", "negated"};
  Expr inner;
  bool negated = false;
  BASE_TRY(r.read_fields(
      base::JsonFields{kNames, bits({0, 1})},
      [&](size_t i) -> R<void> {
        if (i == 0) {
          BASE_ASSIGN_OR_RETURN(inner, read_expr_json(r));
        } else {
          BASE_ASSIGN_OR_RETURN(negated, r.read_bool());
        }
        return {};
      },
      "struct IsNull"));
  return Expr::is_null(std::move(inner), negated);
}

// The payload of an Expr::Binary.
R<Expr> read_binary_json(JsonReader& r) {
  static constexpr std::string_view kNames[] = {"left", "op", "right"};
  Expr left, right;
  BinaryOp op = BinaryOp::Eq;
  BASE_TRY(r.read_fields(
      base::JsonFields{kNames, bits({0, 1, 2})},
      [&](size_t i) -> R<void> {
        if (i == 0) {
          BASE_ASSIGN_OR_RETURN(left, read_expr_json(r));
        } else if (i == 1) {
          BASE_ASSIGN_OR_RETURN(op, read_binary_op_json(r));
        } else {
          BASE_ASSIGN_OR_RETURN(right, read_expr_json(r));
        }
        return {};
      },
      "struct Binary"));
  return Expr::binary(std::move(left), op, std::move(right));
}

// The payload of an Expr::InList.
R<Expr> read_in_list_json(JsonReader& r) {
  static constexpr std::string_view kNames[] = {"expr", "list", "negated"};
  Expr inner;
  std::vector<Expr> list;
  bool negated = false;
  BASE_TRY(r.read_fields(
      base::JsonFields{kNames, bits({0, 1, 2})},
      [&](size_t i) -> R<void> {
        if (i == 0) {
          BASE_ASSIGN_OR_RETURN(inner, read_expr_json(r));
        } else if (i == 1) {
          BASE_ASSIGN_OR_RETURN(list, read_exprs(r));
        } else {
          BASE_ASSIGN_OR_RETURN(negated, r.read_bool());
        }
        return {};
      },
      "struct InList"));
  return Expr::in_list(std::move(inner), std::move(list), negated);
}

// The payload of an Expr::Between.
R<Expr> read_between_json(JsonReader& r) {
  static constexpr std::string_view kNames[] = {"expr", "low", "high", "negated"};
  Expr inner, low, high;
  bool negated = false;
  BASE_TRY(r.read_fields(
      base::JsonFields{kNames, bits({0, 1, 2, 3})},
      [&](size_t i) -> R<void> {
        if (i == 0) {
          BASE_ASSIGN_OR_RETURN(inner, read_expr_json(r));
        } else if (i == 1) {
          BASE_ASSIGN_OR_RETURN(low, read_expr_json(r));
        } else if (i == 2) {
          BASE_ASSIGN_OR_RETURN(high, read_expr_json(r));
        } else {
          BASE_ASSIGN_OR_RETURN(negated, r.read_bool());
        }
        return {};
      },
      "struct Between"));
  return Expr::between(std::move(inner), std::move(low), std::move(high), negated);
}

// The payload of an Expr::Function.
R<Expr> read_function_json(JsonReader& r) {
  static constexpr std::string_view kNames[] = {"name", "args"};
  std::string name;
  std::vector<Expr> args;
  BASE_TRY(r.read_fields(
      base::JsonFields{kNames, bits({0, 1})},
      [&](size_t i) -> R<void> {
        if (i == 0) {
          BASE_ASSIGN_OR_RETURN(name, read_string_owned(r));
        } else {
          BASE_ASSIGN_OR_RETURN(args, read_exprs(r));
        }
        return {};
      },
      "struct Function"));
  return Expr::function(std::move(name), std::move(args));
}

R<Expr> read_expr_payload(JsonReader& r, Expr::Kind kind) {
  switch (kind) {
    case Expr::Kind::Literal: {
      BASE_ASSIGN_OR_RETURN(Value val, read_value_json(r));
      return Expr::literal(std::move(val));
    }
    case Expr::Kind::Param: {
      BASE_ASSIGN_OR_RETURN(uint64_t n, r.read_u64());
      return Expr::param(n);
    }
    case Expr::Kind::UnaryNot: {
      BASE_ASSIGN_OR_RETURN(Expr inner, read_expr_json(r));
      return Expr::unary_not(std::move(inner));
    }
    case Expr::Kind::Column:
      return read_column_json(r);
    case Expr::Kind::IsNull:
      return read_is_null_json(r);
    case Expr::Kind::Binary:
      return read_binary_json(r);
    case Expr::Kind::InList:
      return read_in_list_json(r);
    case Expr::Kind::Between:
      return read_between_json(r);
    case Expr::Kind::Function:
      return read_function_json(r);
  }
  return Expr{};
}

}  // namespace

R<Expr> read_expr_json(JsonReader& r) {
  BASE_ASSIGN_OR_RETURN(base::JsonVariant v, r.begin_variant(kExprNames, "an Expr"));
  BASE_TRY(need_payload(r, v));
  BASE_ASSIGN_OR_RETURN(Expr out, read_expr_payload(r, Expr::Kind(v.index)));
  BASE_TRY(r.end_variant());
  return out;
}

R<ColumnConstraint> read_column_constraint_json(JsonReader& r) {
  BASE_ASSIGN_OR_RETURN(base::JsonVariant v,
                        r.begin_variant(kColConstraintNames, "a ColumnConstraint"));
  ColumnConstraint out;
  switch (ColumnConstraint::Kind(v.index)) {
    case ColumnConstraint::Kind::PrimaryKey:
      BASE_TRY(unit_payload(r, v));
      out.v = ColumnConstraint::PrimaryKey{};
      break;
    case ColumnConstraint::Kind::NotNull:
      BASE_TRY(unit_payload(r, v));
      out.v = ColumnConstraint::NotNull{};
      break;
    case ColumnConstraint::Kind::Unique:
      BASE_TRY(unit_payload(r, v));
      out.v = ColumnConstraint::Unique{};
      break;
    case ColumnConstraint::Kind::Default: {
      BASE_TRY(need_payload(r, v));
      BASE_ASSIGN_OR_RETURN(Value val, read_value_json(r));
      out.v = ColumnConstraint::Default{std::move(val)};
      break;
    }
    case ColumnConstraint::Kind::References: {
      BASE_TRY(need_payload(r, v));
      static constexpr std::string_view kNames[] = {"table", "column"};
      ColumnConstraint::References ref;
      BASE_TRY(r.read_fields(
          base::JsonFields{kNames, bits({0, 1})},
          [&](size_t i) -> R<void> {
            if (i == 0) {
              BASE_ASSIGN_OR_RETURN(ref.table, read_string_owned(r));
            } else {
              BASE_ASSIGN_OR_RETURN(ref.column, read_string_owned(r));
            }
            return {};
          },
          "struct References"));
      out.v = std::move(ref);
      break;
    }
    case ColumnConstraint::Kind::Check: {
      BASE_TRY(need_payload(r, v));
      BASE_ASSIGN_OR_RETURN(Expr e, read_expr_json(r));
      out.v = ColumnConstraint::Check{std::move(e)};
      break;
    }
  }
  if (v.has_payload) BASE_TRY(r.end_variant());
  return out;
}

R<TableConstraint> read_table_constraint_json(JsonReader& r) {
  BASE_ASSIGN_OR_RETURN(base::JsonVariant v,
                        r.begin_variant(kTableConstraintNames, "a TableConstraint"));
  BASE_TRY(need_payload(r, v));
  TableConstraint out;
  switch (TableConstraint::Kind(v.index)) {
    case TableConstraint::Kind::PrimaryKey: {
      BASE_ASSIGN_OR_RETURN(auto cols, read_names(r));
      out.v = TableConstraint::PrimaryKey{std::move(cols)};
      break;
    }
    case TableConstraint::Kind::Unique: {
      BASE_ASSIGN_OR_RETURN(auto cols, read_names(r));
      out.v = TableConstraint::Unique{std::move(cols)};
      break;
    }
    case TableConstraint::Kind::ForeignKey: {
      static constexpr std::string_view kNames[] = {"columns", "ref_table", "ref_columns"};
      TableConstraint::ForeignKey fk;
      BASE_TRY(r.read_fields(
          base::JsonFields{kNames, bits({0, 1, 2})},
          [&](size_t i) -> R<void> {
            if (i == 0) {
              BASE_ASSIGN_OR_RETURN(fk.columns, read_names(r));
            } else if (i == 1) {
              BASE_ASSIGN_OR_RETURN(fk.ref_table, read_string_owned(r));
            } else {
              BASE_ASSIGN_OR_RETURN(fk.ref_columns, read_names(r));
            }
            return {};
          },
          "struct ForeignKey"));
      out.v = std::move(fk);
      break;
    }
    case TableConstraint::Kind::Check: {
      BASE_ASSIGN_OR_RETURN(Expr e, read_expr_json(r));
      out.v = TableConstraint::Check{std::move(e)};
      break;
    }
  }
  BASE_TRY(r.end_variant());
  return out;
}

R<ColumnDef> read_column_def_json(JsonReader& r) {
  static constexpr std::string_view kNames[] = {"name", "data_type", "constraints"};
  ColumnDef c;
  BASE_TRY(r.read_fields(
      base::JsonFields{kNames, bits({0, 1, 2})},
      [&](size_t i) -> R<void> {
        if (i == 0) {
          BASE_ASSIGN_OR_RETURN(c.name, read_string_owned(r));
        } else if (i == 1) {
          BASE_ASSIGN_OR_RETURN(c.data_type, read_data_type_json(r));
        } else {
          BASE_TRY(r.begin_array());
          while (r.next_element()) {
            BASE_ASSIGN_OR_RETURN(ColumnConstraint cc, read_column_constraint_json(r));
            c.constraints.push_back(std::move(cc));
          }
        }
        return {};
      },
      "struct ColumnDef"));
  return c;
}

R<std::vector<ColumnDef>> read_column_defs_json(JsonReader& r) {
  BASE_TRY(r.begin_array());
  std::vector<ColumnDef> out;
  while (r.next_element()) {
    BASE_ASSIGN_OR_RETURN(ColumnDef c, read_column_def_json(r));
    out.push_back(std::move(c));
  }
  return out;
}

R<std::vector<TableConstraint>> read_table_constraints_json(JsonReader& r) {
  BASE_TRY(r.begin_array());
  std::vector<TableConstraint> out;
  while (r.next_element()) {
    BASE_ASSIGN_OR_RETURN(TableConstraint c, read_table_constraint_json(r));
    out.push_back(std::move(c));
  }
  return out;
}

std::string expr_to_json(const Expr& e) {
  std::string s;
  JsonWriter w(s);
  write_expr_json(w, e);
  return s;
}

std::string column_def_to_json(const ColumnDef& c) {
  std::string s;
  JsonWriter w(s);
  write_column_def_json(w, c);
  return s;
}

std::string table_constraint_to_json(const TableConstraint& c) {
  std::string s;
  JsonWriter w(s);
  write_table_constraint_json(w, c);
  return s;
}

R<Expr> expr_from_json(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JsonReader r, JsonReader::open(text));
  return read_expr_json(r);
}

R<ColumnDef> column_def_from_json(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JsonReader r, JsonReader::open(text));
  return read_column_def_json(r);
}

R<TableConstraint> table_constraint_from_json(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JsonReader r, JsonReader::open(text));
  return read_table_constraint_json(r);
}

}  // namespace db_engine
