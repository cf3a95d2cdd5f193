// Expression grammar of the Parser: the precedence levels from OR down to
// primaries, with the nesting limits.
#include <algorithm>

#include "db/sql/parser.h"

namespace db_engine {

namespace {

DbError syntax(std::string msg) {
  return DbError::syntax(std::move(msg));
}

DbError too_deep() {
  return syntax("Expression nested too deeply");
}

// Shifts the bytes 'a' to 'z' by 32, so 'c' (99) becomes 'C' (67). Other bytes, including those of
// multi-byte characters, pass through unchanged.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

// An empty result tells parse_comparison that no symbol comparison follows. The token is then left
// for a caller further up the chain.
std::optional<BinaryOp> comparison_op(TokenKind k) {
  switch (k) {
    case TokenKind::Eq:
      return BinaryOp::Eq;
    case TokenKind::Neq:
      return BinaryOp::Neq;
    case TokenKind::Lt:
      return BinaryOp::Lt;
    case TokenKind::Lte:
      return BinaryOp::Lte;
    case TokenKind::Gt:
      return BinaryOp::Gt;
    case TokenKind::Gte:
      return BinaryOp::Gte;
    default:
      return std::nullopt;
  }
}

}  // namespace

DbResult<Expr> Parser::parse_expr() {
  Parsed p;
  BASE_TRY(parse_expr_depth(p));
  return std::move(p.expr);
}

// Entry point for a complete expression, used at the top and again inside parentheses, IN lists
// and call arguments. The count limits stack use before any node exists. The outermost call takes
// one of the 128 slots, so 127 parentheses pass and the 128th is refused.
DbResult<void> Parser::parse_expr_depth(Parsed& out) {
  if (nesting_ >= kMaxExprDepth) return base::err(too_deep());
  ++nesting_;
  // The result is held rather than returned through BASE_TRY, so that the counter also drops on
  // failure and stays balanced for the next expression.
  auto r = parse_or(out);
  --nesting_;
  return r;
}

namespace {
// Depth of a node over children of depths a and b, refused past the limit.
DbResult<int> joined_depth(int a, int b) {
  // Two leaves give 2. A left-deep chain grows by one per operator, so 127 ORs over plain columns
  // reach 128 and one more is refused.
  int d = 1 + std::max(a, b);
  if (d > kMaxExprDepth) return base::err(too_deep());
  return d;
}
}  // namespace

// Replaces `left` by Binary(left, op, right).
#define JOIN_BINARY(left, op, right)                                                   \
  do {                                                                                 \
    BASE_ASSIGN_OR_RETURN(int _d, joined_depth((left).depth, (right).depth));          \
    (left).expr = Expr::binary(std::move((left).expr), (op), std::move((right).expr)); \
    (left).depth = _d;                                                                 \
  } while (0)

// The loop folds to the left: a OR b OR c becomes Or(Or(a, b), c). Such chains grow the tree
// without recursion, so joined_depth has to limit them, not nesting_.
DbResult<void> Parser::parse_or(Parsed& out) {
  BASE_TRY(parse_and(out));
  while (eat_kw("OR")) {
    Parsed right;
    BASE_TRY(parse_and(right));
    JOIN_BINARY(out, BinaryOp::Or, right);
  }
  return {};
}

DbResult<void> Parser::parse_and(Parsed& out) {
  BASE_TRY(parse_not(out));
  while (eat_kw("AND")) {
    Parsed right;
    BASE_TRY(parse_not(right));
    JOIN_BINARY(out, BinaryOp::And, right);
  }
  return {};
}

// NOT binds looser than comparisons and tighter than AND, so NOT a = b negates the whole equality.
// The words are counted in a loop, which keeps a long run of them off the stack.
DbResult<void> Parser::parse_not(Parsed& out) {
  int nots = 0;
  while (eat_kw("NOT")) {
    // The operand adds at least one node, so 128 NOTs can't fit and the scan stops there.
    if (++nots >= kMaxExprDepth) return base::err(too_deep());
  }
  BASE_TRY(parse_comparison(out));
  // Checked before wrapping, so no tree past the limit is built.
  if (out.depth + nots > kMaxExprDepth) return base::err(too_deep());
  for (int i = 0; i < nots; ++i) out.expr = Expr::unary_not(std::move(out.expr));
  out.depth += nots;
  return {};
}

// Reads at most one comparison and doesn't loop: in a = b = c the second = stays unread for the
// caller to deal with.
DbResult<void> Parser::parse_comparison(Parsed& out) {
  BASE_TRY(parse_additive(out));
  const Token& t = peek();
  if (t.kind != TokenKind::Keyword) {
    auto op = comparison_op(t.kind);
    if (!op) return {};
    advance();
    Parsed b;
    BASE_TRY(parse_additive(b));
    JOIN_BINARY(out, *op, b);
    return {};
  }
  if (eat_kw("IS")) {
    bool negated = eat_kw("NOT");
    BASE_TRY(expect_kw("NULL"));
    BASE_ASSIGN_OR_RETURN(int d, joined_depth(out.depth, 0));
    out.expr = Expr::is_null(std::move(out.expr), negated);
    out.depth = d;
    return {};
  }
  bool negated = eat_kw("NOT");
  if (eat_kw("BETWEEN")) return parse_between(out, negated);
  if (eat_kw("IN")) return parse_in_list(out, negated);
  if (eat_kw("LIKE")) return parse_like(out, negated);
  // The NOT has already been consumed and can't be handed back, so x NOT = 1 has to fail here.
  if (negated) return base::err(syntax("Unexpected NOT after expression"));
  return {};
}

// The bounds are read at the additive level, below AND. A full expression would swallow the AND
// that separates them, and in x BETWEEN 1 AND 5 AND y the second AND must stay for parse_and.
DbResult<void> Parser::parse_between(Parsed& out, bool negated) {
  Parsed low, high;
  BASE_TRY(parse_additive(low));
  BASE_TRY(expect_kw("AND"));
  BASE_TRY(parse_additive(high));
  BASE_ASSIGN_OR_RETURN(int d, joined_depth(out.depth, std::max(low.depth, high.depth)));
  out.expr = Expr::between(std::move(out.expr), std::move(low.expr), std::move(high.expr), negated);
  out.depth = d;
  return {};
}

DbResult<void> Parser::parse_in_list(Parsed& out, bool negated) {
  BASE_TRY(expect_kind(TokenKind::LParen));
  std::vector<Expr> list;
  // Starts from the tested operand, which may be deeper than the list items.
  int deepest = out.depth;
  BASE_TRY(comma_separated([&]() -> DbResult<void> {
    Parsed item;
    BASE_TRY(parse_expr_depth(item));
    deepest = std::max(deepest, item.depth);
    list.push_back(std::move(item.expr));
    return {};
  }));
  BASE_TRY(expect_kind(TokenKind::RParen));
  BASE_ASSIGN_OR_RETURN(int d, joined_depth(deepest, 0));
  out.expr = Expr::in_list(std::move(out.expr), std::move(list), negated);
  out.depth = d;
  return {};
}

// Unlike BETWEEN and IN, a negated LIKE has no flag: it becomes Not(Like(...)). That costs an
// extra level, so x NOT LIKE 'a%' has depth 3.
DbResult<void> Parser::parse_like(Parsed& out, bool negated) {
  Parsed pattern;
  BASE_TRY(parse_additive(pattern));
  JOIN_BINARY(out, BinaryOp::Like, pattern);
  if (negated) {
    BASE_ASSIGN_OR_RETURN(int d, joined_depth(out.depth, 0));
    out.expr = Expr::unary_not(std::move(out.expr));
    out.depth = d;
  }
  return {};
}

// A minus after a complete operand is subtraction here, while one at the start of an operand
// belongs to a literal: 1 - -2 is Sub(1, -2).
DbResult<void> Parser::parse_additive(Parsed& out) {
  BASE_TRY(parse_multiplicative(out));
  while (peek().kind == TokenKind::Plus || peek().kind == TokenKind::Minus) {
    BinaryOp op = peek().kind == TokenKind::Plus ? BinaryOp::Add : BinaryOp::Sub;
    advance();
    Parsed right;
    BASE_TRY(parse_multiplicative(right));
    JOIN_BINARY(out, op, right);
  }
  return {};
}

DbResult<void> Parser::parse_multiplicative(Parsed& out) {
  BASE_TRY(parse_primary(out));
  while (peek().kind == TokenKind::Star || peek().kind == TokenKind::Slash) {
    BinaryOp op = peek().kind == TokenKind::Star ? BinaryOp::Mul : BinaryOp::Div;
    advance();
    Parsed right;
    BASE_TRY(parse_primary(right));
    JOIN_BINARY(out, op, right);
  }
  return {};
}

#undef JOIN_BINARY

// The depth of 1 holds for leaves; parentheses and calls overwrite it. The reference t outlives
// advance(), which moves just the position.
DbResult<void> Parser::parse_primary(Parsed& out) {
  const Token& t = peek();
  out.depth = 1;
  switch (t.kind) {
    case TokenKind::Keyword:
      if (t.text != "NULL" && t.text != "TRUE" && t.text != "FALSE") break;
      [[fallthrough]];
    case TokenKind::Number:
    case TokenKind::StringLit:
    case TokenKind::BlobLit:
    case TokenKind::Minus: {
      BASE_ASSIGN_OR_RETURN(Value v, parse_literal_value());
      out.expr = Expr::literal(std::move(v));
      return {};
    }
    case TokenKind::Param: {
      uint64_t n = t.param;
      advance();
      out.expr = Expr::param(n);
      return {};
    }
    case TokenKind::Ident:
      return parse_name(out);
    case TokenKind::LParen: {
      advance();
      // Parentheses leave no node and add nothing to the depth, so nesting_ alone limits them.
      BASE_TRY(parse_expr_depth(out));
      return expect_kind(TokenKind::RParen);
    }
    default:
      break;
  }
  return base::err(syntax("Unexpected token in expression: " + token_debug(t)));
}

DbResult<void> Parser::parse_name(Parsed& out) {
  TokenKind next = peek_at(1).kind;
  // Remembered because the name's text is taken by index after the cursor has moved on.
  size_t at = pos_;
  if (next == TokenKind::Dot) {
    advance();
    advance();
    // After a dot expect_ident also accepts a keyword, so u.key works although a bare key is
    // refused in an expression.
    BASE_ASSIGN_OR_RETURN(auto name, expect_ident());
    out.expr = Expr::column(std::move(name), take_text(at));
    return {};
  }
  if (next == TokenKind::LParen) {
    // Function names are stored in upper case, so count and COUNT give the same node. Column names
    // keep their spelling.
    std::string name = ascii_upper(take_text(at));
    advance();
    advance();
    return parse_call(out, std::move(name));
  }
  advance();
  out.expr = Expr::column(take_text(at));
  return {};
}

DbResult<void> Parser::parse_call(Parsed& out, std::string name) {
  std::vector<Expr> args;
  int deepest = 0;
  // Needs its own branch, because an argument can't start with a closing parenthesis. With deepest
  // still 0, now() gets depth 1.
  if (peek().kind == TokenKind::RParen) {
    advance();
  } else {
    BASE_TRY(comma_separated([&]() -> DbResult<void> {
      if (peek().kind == TokenKind::Star) {
        advance();
        // The star of count(*) is carried as a Text literal, a leaf of depth 1.
        args.push_back(Expr::literal(Value::Text("*")));
        deepest = std::max(deepest, 1);
        return {};
      }
      Parsed arg;
      BASE_TRY(parse_expr_depth(arg));
      deepest = std::max(deepest, arg.depth);
      args.push_back(std::move(arg.expr));
      return {};
    }));
    BASE_TRY(expect_kind(TokenKind::RParen));
  }
  BASE_ASSIGN_OR_RETURN(int d, joined_depth(deepest, 0));
  out.expr = Expr::function(std::move(name), std::move(args));
  out.depth = d;
  return {};
}

}  // namespace db_engine
