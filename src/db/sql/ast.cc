/*
 * Maps binary operators to their names and back through one table whose positions are the enum's
 * numeric values.
 */
#include "db/sql/ast.h"

namespace db_engine {

namespace {
// Must stay in BinaryOp's declaration order: Like has value 12 and so takes the thirteenth entry.
constexpr std::string_view kOpNames[] = {"Eq", "Neq", "Lt",  "Lte", "Gt",  "Gte", "And",
                                         "Or", "Add", "Sub", "Mul", "Div", "Like"};
}  // namespace

std::string_view binary_op_name(BinaryOp op) {
  return kOpNames[uint8_t(op)];
}

std::optional<BinaryOp> binary_op_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kOpNames); ++i)
    if (kOpNames[i] == name) return BinaryOp(i);
  return std::nullopt;
}

}  // namespace db_engine
