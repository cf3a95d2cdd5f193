// The variant names of the AST JSON form (ast_json.h), shared by its writer
// (ast_json_write.cc) and its reader (ast_json.cc), in the order of the
// enumerations they name. Internal to the SQL front end.
#pragma once

#include <string_view>

namespace db_engine::ast_json_names {

inline constexpr std::string_view kOpNames[] = {"Eq", "Neq", "Lt",  "Lte", "Gt",  "Gte", "And",
                                                "Or", "Add", "Sub", "Mul", "Div", "Like"};
inline constexpr std::string_view kExprNames[] = {
    "Literal", "Param", "Column", "UnaryNot", "IsNull", "Binary", "InList", "Between", "Function"};
inline constexpr std::string_view kColConstraintNames[] = {"PrimaryKey", "NotNull",    "Unique",
                                                           "Default",    "References", "Check"};
inline constexpr std::string_view kTableConstraintNames[] = {"PrimaryKey", "Unique", "ForeignKey",
                                                             "Check"};

}  // namespace db_engine::ast_json_names
