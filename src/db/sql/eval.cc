/*
 * Computes the value of SQL expressions for one row, or for a group of rows when aggregates are
 * involved. A single recursive walk serves both ways of finding a column, a RowView with name
 * lists or a ColumnResolver, through small lookup adapters passed as a template parameter. The
 * walk hands operators to eval_binary, which the aggregate code also uses to combine its partial
 * results. Errors travel up as DbResult and end the evaluation at once. Nothing is kept between
 * calls; names, rows and parameters are borrowed from the caller.
 */
#include "db/sql/eval.h"

#include <vector>

#include "db/sql/parser.h"

namespace db_engine {

namespace {

DbError missing_param(uint64_t n) {
  return DbError::semantic("Missing parameter $" + std::to_string(n));
}

DbError column_not_found(const ColumnExpr& c) {
  return DbError::not_found("Column '" + c.name + "' not found");
}

// Relies on the six comparison operators standing first in BinaryOp, with Gte last among them. An
// operator inserted before Gte would be taken for a comparison.
bool is_comparison(BinaryOp op) {
  return uint8_t(op) <= uint8_t(BinaryOp::Gte);
}

// `c` is the order of the left operand relative to the right. Callers check is_comparison first,
// so the default branch only completes the switch.
bool comparison_holds(BinaryOp op, std::weak_ordering c) {
  switch (op) {
    case BinaryOp::Eq:
      return c == 0;
    case BinaryOp::Neq:
      return c != 0;
    case BinaryOp::Lt:
      return c < 0;
    case BinaryOp::Lte:
      return c <= 0;
    case BinaryOp::Gt:
      return c > 0;
    case BinaryOp::Gte:
      return c >= 0;
    default:
      return false;
  }
}

// Value equality with integer kinds compared numerically (IN lists).
bool in_list_equal(const Value& a, const Value& b) {
  // An Integer 5 and a BigInt 5 are equal here although their kinds differ. If either side is not
  // an integer, the ordinary equality of Value decides.
  auto ia = a.integer_value();
  if (ia) {
    auto ib = b.integer_value();
    if (ib) return *ia == *ib;
  }
  return a == b;
}

// Adapters that give both row sources the same find(), so the walk is written once. They hold
// references only and are used within a single call.
struct ViewLookup {
  const RowView& row;
  const Value* find(const ColumnExpr& c) const { return resolve_column(row, c); }
};

struct ResolverLookup {
  const ColumnResolver& r;
  const Value* find(const ColumnExpr& c) const { return r.find(c); }
};

// Declared ahead because eval and eval_binary_node call each other.
template <typename L>
DbResult<Value> eval(const Expr& e, const L& lk, std::span<const Value> params);

// The value a leaf names, without copying it: Literal, Param or Column.
// Returns nullptr (and no error) for any other node.
template <typename L>
DbResult<const Value*> peek_leaf(const Expr& e, const L& lk, std::span<const Value> params) {
  // The pointer refers into the expression, the parameters or the row, so it is valid only as long
  // as these are. A null pointer without an error means "not a leaf" and tells the caller to
  // evaluate the node in full.
  switch (e.kind()) {
    case Expr::Kind::Literal:
      return &e.as<LiteralExpr>()->value;
    case Expr::Kind::Param: {
      uint64_t n = e.as<ParamExpr>()->index;
      // Parameters are numbered from 1: with two values, $1 and $2 are params[0] and params[1],
      // while $0 and $3 fail. Testing n < 1 first also keeps n - 1 from wrapping around.
      if (n < 1 || n > params.size()) return base::err(missing_param(n));
      return &params[n - 1];
    }
    case Expr::Kind::Column: {
      const auto& c = *e.as<ColumnExpr>();
      const Value* v = lk.find(c);
      if (!v) return base::err(column_not_found(c));
      return v;
    }
    default:
      return static_cast<const Value*>(nullptr);
  }
}

template <typename L>
DbResult<Value> eval_binary_node(const BinaryExpr& b, const L& lk, std::span<const Value> params) {
  // Comparing a column with a constant is done through pointers, which avoids copying a long text
  // or blob for each row. The left side is looked at first, so its error is the one reported when
  // both sides fail.
  if (is_comparison(b.op)) {
    // Comparisons of leaves read the operands in place.
    BASE_ASSIGN_OR_RETURN(const Value* l, peek_leaf(*b.left, lk, params));
    if (l) {
      BASE_ASSIGN_OR_RETURN(const Value* r, peek_leaf(*b.right, lk, params));
      if (r) {
        if (l->is_null() || r->is_null()) return Value::Null();
        return Value::Boolean(comparison_holds(b.op, cmp_values(*l, *r)));
      }
      // The left side is a leaf but the right is not, so only the right one has to be computed
      // into a value of its own.
      BASE_ASSIGN_OR_RETURN(Value rv, eval(*b.right, lk, params));
      if (l->is_null() || rv.is_null()) return Value::Null();
      return Value::Boolean(comparison_holds(b.op, cmp_values(*l, rv)));
    }
  }
  // Also reached by a comparison whose left side is not a leaf. Both operands are computed before
  // the operator is applied, so AND and OR do not skip the right side and an error in it is
  // returned whatever the left one holds.
  BASE_ASSIGN_OR_RETURN(Value lv, eval(*b.left, lk, params));
  BASE_ASSIGN_OR_RETURN(Value rv, eval(*b.right, lk, params));
  return eval_binary(b.op, std::move(lv), std::move(rv));
}

// Returns an owned value, so a leaf is copied here and the result may outlive the row. Recursion
// depth follows the depth of the expression.
template <typename L>
DbResult<Value> eval(const Expr& e, const L& lk, std::span<const Value> params) {
  switch (e.kind()) {
    case Expr::Kind::Literal:
    case Expr::Kind::Param:
    case Expr::Kind::Column: {
      BASE_ASSIGN_OR_RETURN(const Value* v, peek_leaf(e, lk, params));
      return *v;
    }
    case Expr::Kind::UnaryNot: {
      BASE_ASSIGN_OR_RETURN(Value v, eval(*e.as<UnaryNotExpr>()->expr, lk, params));
      // NULL passes through NOT unchanged; it has to be tested before the kind, or it would be
      // reported as a type mismatch.
      if (v.is_null()) return v;
      if (v.kind() != ValueKind::Boolean)
        return base::err(DbError::type_mismatch("NOT requires boolean"));
      return Value::Boolean(!v.as_bool());
    }
    case Expr::Kind::IsNull: {
      const auto& n = *e.as<IsNullExpr>();
      BASE_ASSIGN_OR_RETURN(Value v, eval(*n.expr, lk, params));
      // The inequality flips the answer when `negated` is set: a NULL operand gives true for IS
      // NULL and false for IS NOT NULL, so the result is never NULL.
      return Value::Boolean(v.is_null() != n.negated);
    }
    case Expr::Kind::Binary:
      return eval_binary_node(*e.as<BinaryExpr>(), lk, params);
    case Expr::Kind::InList: {
      const auto& in = *e.as<InListExpr>();
      BASE_ASSIGN_OR_RETURN(Value v, eval(*in.expr, lk, params));
      bool found = false;
      // Items are computed one by one up to the first match; later ones are not evaluated, so an
      // error in them does not show. An empty list finds nothing and yields `negated`.
      for (const auto& item : in.list) {
        BASE_ASSIGN_OR_RETURN(Value iv, eval(item, lk, params));
        if (in_list_equal(v, iv)) {
          found = true;
          break;
        }
      }
      return Value::Boolean(found != in.negated);
    }
    case Expr::Kind::Between: {
      const auto& bt = *e.as<BetweenExpr>();
      BASE_ASSIGN_OR_RETURN(Value v, eval(*bt.expr, lk, params));
      BASE_ASSIGN_OR_RETURN(Value lo, eval(*bt.low, lk, params));
      BASE_ASSIGN_OR_RETURN(Value hi, eval(*bt.high, lk, params));
      // Both bounds belong to the range: 1 and 3 lie within BETWEEN 1 AND 3. If low is greater
      // than high, nothing is inside.
      bool inside = cmp_values(v, lo) >= 0 && cmp_values(v, hi) <= 0;
      return Value::Boolean(inside != bt.negated);
    }
    case Expr::Kind::Function:
      // A row alone gives no aggregate, so a call yields NULL here and its arguments are not
      // evaluated. Aggregates get their values in eval_agg_expr.
      return Value::Null();
  }
  return Value::Null();
}

// Reduces a result to a yes or no for filtering: NULL and values that are not boolean count as
// false, while evaluation errors are passed on.
template <typename L>
DbResult<bool> condition(const Expr& e, const L& lk, std::span<const Value> params) {
  BASE_ASSIGN_OR_RETURN(Value v, eval(e, lk, params));
  return v.kind() == ValueKind::Boolean && v.as_bool();
}

// One Unicode character per element; bytes of invalid UTF-8 stand for
// themselves (above the code point range, so they match only themselves).
std::vector<char32_t> decode_chars(std::string_view s) {
  std::vector<char32_t> out;
  // A character takes at least one byte, so the byte count is an upper bound and the vector does
  // not grow again.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one, such
    // as a stray continuation byte.
    size_t n = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
    bool ok = n != 0 && i + n <= s.size();
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives
    // 0xE9.
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Only one byte is consumed on failure, so the bytes after it are tried again as the start of
    // a character. A lone FF becomes 0x1100FF.
    if (!ok) {
      out.push_back(0x110000 + c);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

}  // namespace

const Value* resolve_column(const RowView& row, const ColumnExpr& c) {
  // Returns a pointer into the row, or nullptr when no name fits. With duplicate names the first
  // one wins.
  const size_t n = row.row.size();
  if (c.table) {
    const std::string& t = *c.table;
    // The qualified name is compared in pieces to avoid building "table.column" for each lookup.
    // For t and qty the wanted length is 1 + 1 + 3 = 5, and testing the size first keeps the index
    // of the dot in range.
    const size_t want = t.size() + 1 + c.name.size();
    const size_t m = std::min(n, row.qualified_names.size());
    for (size_t i = 0; i < m; ++i) {
      const std::string& q = row.qualified_names[i];
      if (q.size() == want && q[t.size()] == '.' && q.compare(0, t.size(), t) == 0 &&
          q.compare(t.size() + 1, c.name.size(), c.name) == 0)
        return &row.row[i];
    }
  }
  // Also the fallback for a qualified column that matched no qualified name: t.qty is then looked
  // up as plain qty. Taking the smaller count keeps the index within the row when the lists differ
  // in length.
  const size_t m = std::min(n, row.names.size());
  for (size_t i = 0; i < m; ++i)
    if (row.names[i] == c.name) return &row.row[i];
  return nullptr;
}

DbResult<Value> eval_expr_qual(const Expr& expr, const RowView& row,
                               std::span<const Value> params) {
  // The adapter is a temporary that lives until the call returns, which is enough because the
  // result is a value and not a pointer into the row.
  return eval(expr, ViewLookup{row}, params);
}

DbResult<Value> eval_expr_qual(const Expr& expr, const ColumnResolver& row,
                               std::span<const Value> params) {
  return eval(expr, ResolverLookup{row}, params);
}

DbResult<bool> eval_condition(const Expr& expr, const RowView& row, std::span<const Value> params) {
  return condition(expr, ViewLookup{row}, params);
}

DbResult<bool> eval_condition(const Expr& expr, const ColumnResolver& row,
                              std::span<const Value> params) {
  return condition(expr, ResolverLookup{row}, params);
}

namespace {

// +, -, *, / on integers, as BIGINT; overflow and division by zero fail.
DbResult<Value> integer_arithmetic(BinaryOp op, int64_t a, int64_t b) {
  // The builtins return true on overflow, which turns a wrapped result into an error. Callers pass
  // only the four arithmetic operators, so the default branch is division.
  int64_t r = 0;
  bool overflow = false;
  switch (op) {
    case BinaryOp::Add:
      overflow = __builtin_add_overflow(a, b, &r);
      break;
    case BinaryOp::Sub:
      overflow = __builtin_sub_overflow(a, b, &r);
      break;
    case BinaryOp::Mul:
      overflow = __builtin_mul_overflow(a, b, &r);
      break;
    default:
      if (b == 0) return base::err(DbError::semantic("Division by zero"));
      // The one quotient that does not fit in 64 bits, and undefined behaviour if computed. Other
      // divisions truncate towards zero: 7 / 2 is 3 and -7 / 2 is -3.
      if (a == INT64_MIN && b == -1)
        overflow = true;
      else
        r = a / b;
  }
  if (overflow) return base::err(DbError::overflow("Integer arithmetic overflow"));
  return Value::BigInt(r);
}

// Expects a value that passed is_numeric_kind; whatever is neither an integer nor a Real is read
// as a double.
double as_f64(const Value& v) {
  if (auto i = v.integer_value()) return static_cast<double>(*i);
  return v.kind() == ValueKind::Real ? double(v.as_real()) : v.as_double();
}

// +, -, *, / on numbers of which one at least is not an integer.
double float_arithmetic(BinaryOp op, double a, double b) {
  // Unlike integer division, dividing by zero is no error here: with IEEE doubles, 1.0 / 0 gives
  // infinity.
  switch (op) {
    case BinaryOp::Add:
      return a + b;
    case BinaryOp::Sub:
      return a - b;
    case BinaryOp::Mul:
      return a * b;
    default:
      return a / b;
  }
}

}  // namespace

DbResult<Value> eval_binary(BinaryOp op, Value left, Value right) {
  // Tested before anything else, so no operator below meets a NULL and its type checks need not
  // allow for one.
  if (left.is_null() || right.is_null()) return Value::Null();
  if (is_comparison(op)) return Value::Boolean(comparison_holds(op, cmp_values(left, right)));
  switch (op) {
    case BinaryOp::And:
    case BinaryOp::Or:
      if (left.kind() != ValueKind::Boolean || right.kind() != ValueKind::Boolean)
        return base::err(DbError::type_mismatch(op == BinaryOp::And ? "AND requires booleans"
                                                                    : "OR requires booleans"));
      return Value::Boolean(op == BinaryOp::And ? (left.as_bool() && right.as_bool())
                                                : (left.as_bool() || right.as_bool()));
    case BinaryOp::Like:
      if (left.kind() != ValueKind::Text || right.kind() != ValueKind::Text)
        return base::err(DbError::type_mismatch("LIKE requires TEXT"));
      return Value::Boolean(sql_like(left.as_text(), right.as_text()));
    default:
      break;
  }
  // Two integers stay exact and give a BigInt, so 7 / 2 is 3. As soon as one side is a float, both
  // are converted and the result is a Double: 7 / 2.0 is 3.5.
  auto li = left.integer_value(), ri = right.integer_value();
  if (li && ri) return integer_arithmetic(op, *li, *ri);
  if (left.is_numeric_kind() && right.is_numeric_kind())
    return Value::Double(float_arithmetic(op, as_f64(left), as_f64(right)));
  return base::err(DbError::type_mismatch("Arithmetic requires numbers"));
}

// M[i][j] says whether the first i characters of the text match the first j of the pattern. The
// work grows with the product of both lengths, without the backtracking that several % signs could
// cause. Matching is case-sensitive, and % and _ are wildcards wherever they stand.
bool sql_like(std::string_view text, std::string_view pattern) {
  std::vector<char32_t> t = decode_chars(text), p = decode_chars(pattern);
  // Rows of the match table M[i][*], two at a time.
  std::vector<char> prev(p.size() + 1, 0), cur(p.size() + 1, 0);
  prev[0] = 1;
  // Row 0 is the empty text, which is matched only by an empty pattern or by a run of leading %
  // signs.
  for (size_t j = 0; j < p.size(); ++j) prev[j + 1] = p[j] == U'%' && prev[j];
  for (size_t i = 1; i <= t.size(); ++i) {
    cur[0] = 0;
    for (size_t j = 0; j < p.size(); ++j) {
      // A % either matches nothing, which is cur[j], or takes in one more character, which is
      // prev[j + 1]. For "abc" against "a%" the rows are 1 0 0, then 0 1 1, 0 0 1 and 0 0 1, so
      // the match holds.
      if (p[j] == U'%')
        cur[j + 1] = prev[j + 1] || cur[j];
      else if (p[j] == U'_' || p[j] == t[i - 1])
        cur[j + 1] = prev[j];
      else
        cur[j + 1] = 0;
    }
    // The row just filled becomes `prev`, which is why the result is read from there. The old
    // contents of `cur` need no clearing, since the next round sets each cell.
    std::swap(prev, cur);
  }
  return prev[p.size()] != 0;
}

// Compares upper-case names only and so depends on the name having been put in upper case before.
bool is_agg(std::string_view name) {
  return name == "COUNT" || name == "SUM" || name == "AVG" || name == "MIN" || name == "MAX";
}

DbResult<Value> eval_agg_expr(const Expr& expr, std::span<const std::string> qualified_names,
                              std::span<const std::string> names,
                              std::span<const std::span<const Value>> group,
                              std::span<const Value> params) {
  // Splitting at binary operators lets each side hold its own aggregate: SUM(a) / COUNT(*)
  // computes both over the group, then divides.
  if (const auto* b = expr.as<BinaryExpr>()) {
    BASE_ASSIGN_OR_RETURN(Value l, eval_agg_expr(*b->left, qualified_names, names, group, params));
    BASE_ASSIGN_OR_RETURN(Value r, eval_agg_expr(*b->right, qualified_names, names, group, params));
    return eval_binary(b->op, std::move(l), std::move(r));
  }
  const auto* f = expr.as<FunctionExpr>();
  if (f && is_agg(f->name)) {
    const std::string& name = f->name;
    if (name == "COUNT") return Value::BigInt(int64_t(group.size()));
    if (f->args.empty())
      return base::err(DbError::syntax(name == "SUM"   ? "SUM requires 1 arg"
                                       : name == "AVG" ? "AVG requires 1 arg"
                                                       : "MIN/MAX requires 1 arg"));
    const Expr& arg = f->args[0];
    auto row_view = [&](std::span<const Value> row) {
      return RowView{qualified_names, names, row};
    };
    if (name == "SUM" || name == "AVG") {
      int64_t isum = 0;   // SUM: checked
      __int128 wide = 0;  // AVG: cannot overflow
      double fsum = 0;
      bool any_float = false;
      int64_t count = 0;
      for (const auto& row : group) {
        BASE_ASSIGN_OR_RETURN(Value v, eval_expr_qual(arg, row_view(row), params));
        if (auto i = v.integer_value()) {
          // The checked sum runs for SUM only; for AVG the short circuit skips it, so a total
          // beyond 64 bits is no error there.
          if (name == "SUM" && __builtin_add_overflow(isum, *i, &isum))
            return base::err(DbError::overflow("SUM overflow"));
          // NULL and other values that are not numbers reach neither branch, so they do not enter
          // the count: AVG over 1, NULL and 2 is 3 / 2 = 1.5.
          wide += *i;
          ++count;
        } else if (v.kind() == ValueKind::Real || v.kind() == ValueKind::Double) {
          fsum += v.kind() == ValueKind::Real ? double(v.as_real()) : v.as_double();
          any_float = true;
          ++count;
        }
      }
      // A single float in the group makes the sum a Double; otherwise it stays a BigInt, which is
      // 0 when no number was seen.
      if (name == "SUM")
        return any_float ? Value::Double(double(isum) + fsum) : Value::BigInt(isum);
      // Must come before the division, as a group without numbers has no average.
      if (count == 0) return Value::Null();
      return Value::Double((static_cast<double>(wide) + fsum) / double(count));
    }
    // MIN / MAX
    const bool is_min = name == "MIN";
    // Stays empty until the first value that is not NULL, so a group of NULLs, or of no rows,
    // yields NULL. On a tie the earlier value is kept.
    std::optional<Value> kept;
    for (const auto& row : group) {
      BASE_ASSIGN_OR_RETURN(Value v, eval_expr_qual(arg, row_view(row), params));
      if (v.is_null()) continue;
      if (!kept) {
        kept = std::move(v);
        continue;
      }
      auto c = cmp_values(v, *kept);
      if (is_min ? c < 0 : c > 0) kept = std::move(v);
    }
    return kept ? std::move(*kept) : Value::Null();
  }
  // Without an aggregate at the top, the expression is read from the group's first row. An empty
  // group has no row to offer: a constant still evaluates, but a column is reported as not found.
  if (group.empty()) return eval_expr_qual(expr, RowView{}, params);
  return eval_expr_qual(expr, RowView{qualified_names, names, group[0]}, params);
}

DbResult<Value> eval_agg_expr(const Expr& expr, std::span<const std::string> qualified_names,
                              std::span<const std::string> names, std::span<const Row> group,
                              std::span<const Value> params) {
  // Only views of the rows are collected, not copies of their values, so `group` must stay
  // unchanged during the call.
  std::vector<std::span<const Value>> rows;
  rows.reserve(group.size());
  for (const auto& r : group) rows.emplace_back(r);
  return eval_agg_expr(expr, qualified_names, names, rows, params);
}

// Picks a result heading: a column gives its bare name without the table, and a function its name
// in lower case, so COUNT(*) is labelled count. ASCII letters alone are changed.
std::string expr_label(const Expr& expr) {
  if (const auto* c = expr.as<ColumnExpr>()) return c->name;
  if (const auto* f = expr.as<FunctionExpr>()) {
    std::string s = f->name;
    for (char& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
    return s;
  }
  return "expr";
}

bool is_mutating(std::span<const Statement> statements) {
  // An empty list counts as mutating, and so does a list with even one statement that is not a
  // SELECT; false means that all of them are SELECTs.
  if (statements.empty()) return true;
  for (const auto& s : statements)
    if (s.kind() != Statement::Kind::Select) return true;
  return false;
}

bool is_mutating(std::string_view sql) {
  auto parsed = parse_sql(sql);
  // Text that does not parse cannot be shown to be read-only, so it is treated as mutating and the
  // parse error is dropped.
  if (!parsed.ok()) return true;
  return is_mutating(std::span<const Statement>(*parsed));
}

}  // namespace db_engine
