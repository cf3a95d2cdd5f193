/*
 * Computes nesting depth by recursion over the expression tree, without building any JSON. Each
 * node adds its own levels to the deepest of its operands, literals hand over to value_json_depth,
 * and lists go through list_depth, which calls back into expr_json_depth.
 */
#include "db/sql/stored_depth.h"

#include <algorithm>

namespace db_engine {

int value_json_depth(const Value& v) {
  if (v.is_null()) return 0;
  if (v.kind() == ValueKind::Json) return 1 + v.as_json().depth();
  return 1;
}

namespace {
int list_depth(const std::vector<Expr>& list) {
  // An empty list still counts 1, for the array itself.
  int d = 0;
  for (const auto& e : list) d = std::max(d, expr_json_depth(e));
  return 1 + d;
}
}  // namespace

int expr_json_depth(const Expr& e) {
  switch (e.kind()) {
    case Expr::Kind::Literal:
      return 1 + value_json_depth(e.as<LiteralExpr>()->value);
    case Expr::Kind::Param:
      return 1;
    case Expr::Kind::Column:
      return 2;
    case Expr::Kind::UnaryNot:
      return 1 + expr_json_depth(*e.as<UnaryNotExpr>()->expr);
    case Expr::Kind::IsNull:
      return 2 + expr_json_depth(*e.as<IsNullExpr>()->expr);
    case Expr::Kind::Binary: {
      const auto* b = e.as<BinaryExpr>();
      // For a = 1 both the column and the literal give 2, so the result is 4.
      return 2 + std::max(expr_json_depth(*b->left), expr_json_depth(*b->right));
    }
    case Expr::Kind::InList: {
      const auto* l = e.as<InListExpr>();
      // For x IN (1, 2) the list gives 1 + 2 = 3, more than the column's 2, so the result is 5.
      return 2 + std::max(expr_json_depth(*l->expr), list_depth(l->list));
    }
    case Expr::Kind::Between: {
      const auto* b = e.as<BetweenExpr>();
      return 2 + std::max({expr_json_depth(*b->expr), expr_json_depth(*b->low),
                           expr_json_depth(*b->high)});
    }
    case Expr::Kind::Function:
      return 2 + list_depth(e.as<FunctionExpr>()->args);
  }
  return 0;
}

}  // namespace db_engine
