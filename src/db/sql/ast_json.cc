// The reading half of the AST JSON form (ast_json.h); the writing half is
// ast_json_write.cc.
#include "db/sql/ast_json.h"

#include "db/sql/ast_json_names.h"
#include "db/sql/value_json.h"

namespace db_engine {

namespace {

using base::JsonReader;
using base::JsonWriter;
// Shorthand for a result whose error is a message string, matching the return types declared in
// the header.
template <typename T>
using R = base::Result<T, std::string>;
using namespace ast_json_names;

// read_string yields a view, which owns nothing, while the AST fields own their text; hence the
// copy.
R<std::string> read_string_owned(JsonReader& r) {
  BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
  return std::string(s);
}

// Keeps array order and duplicates; an empty array gives an empty vector. The first element that
// fails ends the read and the names gathered so far are dropped.
R<std::vector<std::string>> read_names(JsonReader& r) {
  BASE_TRY(r.begin_array());
  std::vector<std::string> out;
  while (r.next_element()) {
    BASE_ASSIGN_OR_RETURN(auto s, read_string_owned(r));
    out.push_back(std::move(s));
  }
  return out;
}

// Recurses into read_expr_json for each element, which in turn comes back here for IN lists and
// function arguments.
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
  // The bare string form has nothing left to read, so null is consumed only when the object form
  // was used.
  if (v.has_payload) BASE_TRY(r.read_null("unit"));
  return {};
}

// A data-carrying alternative written as a bare string is refused.
R<void> need_payload(JsonReader& r, const base::JsonVariant& v) {
  // Has to run before the payload is read, since after a bare string there is no value belonging
  // to this alternative.
  if (!v.has_payload)
    return base::err(r.error("invalid type: unit variant, expected newtype variant"));
  return {};
}

// Builds the mask of required members for read_fields, one bit per position in the name array:
// bits({0, 2}) is 1 | 4 = 5. Positions must stay below 64.
uint64_t bits(std::initializer_list<int> idx) {
  uint64_t b = 0;
  for (int i : idx) b |= uint64_t(1) << i;
  return b;
}

}  // namespace

// ---- reading ----

R<BinaryOp> read_binary_op_json(JsonReader& r) {
  // The index found is cast directly to BinaryOp, so this table must follow the enum's order. It
  // comes from ast_json_names; the table of the same name in ast.cc is local to that file.
  BASE_ASSIGN_OR_RETURN(size_t i, r.read_variant_name(kOpNames, "a BinaryOp"));
  return BinaryOp(i);
}

namespace {

// The payload of an Expr::Column.
R<Expr> read_column_json(JsonReader& r) {
  // The callback receives positions in this array. Reordering or inserting a name therefore means
  // changing the mask and the branches below too; the same holds for the other kNames arrays in
  // this file.
  static constexpr std::string_view kNames[] = {"table", "name"};
  ColumnExpr c;
  // Only bit 1 is set, so name is required and table may be missing.
  BASE_TRY(r.read_fields(
      base::JsonFields{kNames, bits({1})},
      [&](size_t i) -> R<void> {
        if (i == 0) {
          // An explicit null leaves table unset, giving the same result as a missing member:
          // {"table":null,"name":"id"} and {"name":"id"} read as equal columns.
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
  // The members are collected in locals and the node is built only after read_fields succeeds.
  // These initial values are placeholders, since both members are required.
  Expr inner;
  bool negated = false;
  BASE_TRY(r.read_fields(
      base::JsonFields{kNames, bits({0, 1})},
      [&](size_t i) -> R<void> {
        if (i == 0) {
          // The macro returns from the lambda, not from read_is_null_json. The failure travels
          // back through read_fields to the BASE_TRY around it.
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
  // A placeholder rather than a default operator: the mask below is 7, so op must be present along
  // with both operands.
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
  // Filled in one assignment from read_exprs, so a failure inside the array never leaves a partial
  // list in a finished node.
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
  // Separate locals keep the operands apart whatever order the members come in, as each is chosen
  // by its name's position. All four members are required, which makes the mask 15.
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
  // Kept exactly as read; no case conversion takes place here.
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

// Reads only the value inside the wrapper. The caller must already have opened the variant and
// checked that it has a payload, and it closes the variant afterwards.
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
      // The operand is a complete Expr with its own wrapper, so the call opens and closes that
      // inner variant before the outer one is closed.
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
  // Each enumerator returns inside the switch; this line only gives the function a result for a
  // value outside the enum.
  return Expr{};
}

}  // namespace

// Opens the wrapper, reads the payload and closes the wrapper, in that order. For
// {"UnaryNot":{"Param":1}} the outer call opens UnaryNot, the nested call reads and closes Param,
// and only then does the outer call close its own. The native stack deepens with each level of
// nesting.
R<Expr> read_expr_json(JsonReader& r) {
  BASE_ASSIGN_OR_RETURN(base::JsonVariant v, r.begin_variant(kExprNames, "an Expr"));
  // One check is enough, as no Expr alternative is a unit.
  BASE_TRY(need_payload(r, v));
  // The position in kExprNames becomes the Kind, so that table has to keep the enum's order.
  BASE_ASSIGN_OR_RETURN(Expr out, read_expr_payload(r, Expr::Kind(v.index)));
  BASE_TRY(r.end_variant());
  return out;
}

// Mixes unit and data-carrying alternatives, so each case checks the payload for itself instead of
// sharing one check up front.
R<ColumnConstraint> read_column_constraint_json(JsonReader& r) {
  BASE_ASSIGN_OR_RETURN(base::JsonVariant v,
                        r.begin_variant(kColConstraintNames, "a ColumnConstraint"));
  ColumnConstraint out;
  switch (ColumnConstraint::Kind(v.index)) {
    case ColumnConstraint::Kind::PrimaryKey:
      // Accepts both "PrimaryKey" and {"PrimaryKey":null}; the resulting constraint is the same
      // and does not record which form was used.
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
      // Filled through the lambda's reference capture and moved into the variant only once both
      // members have been read.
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
  // A bare string such as "NotNull" opened no object, so there is nothing to close;
  // {"NotNull":null} did. The data-carrying cases get here only with a payload and so are closed
  // as well.
  if (v.has_payload) BASE_TRY(r.end_variant());
  return out;
}

R<TableConstraint> read_table_constraint_json(JsonReader& r) {
  BASE_ASSIGN_OR_RETURN(base::JsonVariant v,
                        r.begin_variant(kTableConstraintNames, "a TableConstraint"));
  // All four alternatives carry data, so a single check before the switch covers them, and
  // end_variant below can run unconditionally.
  BASE_TRY(need_payload(r, v));
  TableConstraint out;
  switch (TableConstraint::Kind(v.index)) {
    case TableConstraint::Kind::PrimaryKey: {
      // The payload is the bare array itself, not an object with a columns member; only ForeignKey
      // needs named members.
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
      // Local and referenced columns are read as independent lists, each in its written order; no
      // comparison of their lengths is made here.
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
  // All three members are required, so a column without constraints must still carry an empty
  // array.
  BASE_TRY(r.read_fields(
      base::JsonFields{kNames, bits({0, 1, 2})},
      [&](size_t i) -> R<void> {
        if (i == 0) {
          BASE_ASSIGN_OR_RETURN(c.name, read_string_owned(r));
        } else if (i == 1) {
          BASE_ASSIGN_OR_RETURN(c.data_type, read_data_type_json(r));
        } else {
          // Appends in array order, which preserves the written order that ColumnDef keeps.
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

// All or nothing: an error in any definition discards the ones already read and returns only the
// message.
R<std::vector<ColumnDef>> read_column_defs_json(JsonReader& r) {
  BASE_TRY(r.begin_array());
  std::vector<ColumnDef> out;
  while (r.next_element()) {
    BASE_ASSIGN_OR_RETURN(ColumnDef c, read_column_def_json(r));
    out.push_back(std::move(c));
  }
  return out;
}

// Behaves like read_column_defs_json, with an empty array giving an empty vector.
R<std::vector<TableConstraint>> read_table_constraints_json(JsonReader& r) {
  BASE_TRY(r.begin_array());
  std::vector<TableConstraint> out;
  while (r.next_element()) {
    BASE_ASSIGN_OR_RETURN(TableConstraint c, read_table_constraint_json(r));
    out.push_back(std::move(c));
  }
  return out;
}

// The writer is constructed on s, so s has to be declared first: locals are destroyed in reverse
// order, and the writer goes before its target.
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

// A failure to open the text and a failure while reading it reach the caller in the same way, as a
// message string.
R<Expr> expr_from_json(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JsonReader r, JsonReader::open(text));
  return read_expr_json(r);
}

// Takes a single ColumnDef object, not the array form that read_column_defs_json expects.
R<ColumnDef> column_def_from_json(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JsonReader r, JsonReader::open(text));
  return read_column_def_json(r);
}

// Takes one wrapped constraint such as {"Unique":["a","b"]}; a bare "Unique" is valid for a column
// constraint but refused here.
R<TableConstraint> table_constraint_from_json(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JsonReader r, JsonReader::open(text));
  return read_table_constraint_json(r);
}

}  // namespace db_engine
