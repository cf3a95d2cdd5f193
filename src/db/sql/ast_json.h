// Persisted JSON form of the schema parts of the AST (ColumnDef,
// ColumnConstraint, TableConstraint, Expr, BinaryOp), as the catalog
// snapshot stores them. Writing is compact with a fixed member order:
//   ColumnDef        {"name":..,"data_type":"Text","constraints":[..]}
//   ColumnConstraint "PrimaryKey" | "NotNull" | "Unique" | {"Default":V}
//                    | {"References":{"table":T,"column":C}} | {"Check":E}
//   TableConstraint  {"PrimaryKey":[..]} | {"Unique":[..]}
//                    | {"ForeignKey":{"columns":[..],"ref_table":T,"ref_columns":[..]}}
//                    | {"Check":E}
//   Expr             {"Literal":V} | {"Param":n} | {"Column":{"table":T|null,"name":C}}
//                    | {"UnaryNot":E} | {"IsNull":{"expr":E,"negated":B}}
//                    | {"Binary":{"left":E,"op":"Eq","right":E}}
//                    | {"InList":{"expr":E,"list":[..],"negated":B}}
//                    | {"Between":{"expr":E,"low":E,"high":E,"negated":B}}
//                    | {"Function":{"name":N,"args":[..]}}
// Reading: unknown alternatives, missing and duplicate members and wrong
// JSON types are errors; unknown members of field objects and of ColumnDef
// are skipped; Column's "table" may be missing; a unit alternative may also
// be {"Name":null}. Errors are the JSON reader's message texts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "db/sql/ast.h"

namespace db_engine {

void write_binary_op_json(base::JsonWriter& w, BinaryOp op);
void write_expr_json(base::JsonWriter& w, const Expr& e);
void write_column_constraint_json(base::JsonWriter& w, const ColumnConstraint& c);
void write_table_constraint_json(base::JsonWriter& w, const TableConstraint& c);
void write_column_def_json(base::JsonWriter& w, const ColumnDef& c);
// JSON arrays of the above, as a table object holds them.
void write_column_defs_json(base::JsonWriter& w, std::span<const ColumnDef> cols);
void write_table_constraints_json(base::JsonWriter& w, std::span<const TableConstraint> cs);

base::Result<BinaryOp, std::string> read_binary_op_json(base::JsonReader& r);
base::Result<Expr, std::string> read_expr_json(base::JsonReader& r);
base::Result<ColumnConstraint, std::string> read_column_constraint_json(base::JsonReader& r);
base::Result<TableConstraint, std::string> read_table_constraint_json(base::JsonReader& r);
base::Result<ColumnDef, std::string> read_column_def_json(base::JsonReader& r);
base::Result<std::vector<ColumnDef>, std::string> read_column_defs_json(base::JsonReader& r);
base::Result<std::vector<TableConstraint>, std::string> read_table_constraints_json(
    base::JsonReader& r);

// Whole-text conveniences.
std::string expr_to_json(const Expr& e);
std::string column_def_to_json(const ColumnDef& c);
std::string table_constraint_to_json(const TableConstraint& c);
base::Result<Expr, std::string> expr_from_json(std::string_view text);
base::Result<ColumnDef, std::string> column_def_from_json(std::string_view text);
base::Result<TableConstraint, std::string> table_constraint_from_json(std::string_view text);

}  // namespace db_engine
